#pragma once
// Launching tasks on the run time. boost::asio::detached drops a task's exception without a word; these log it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/signal.hpp"

namespace velmora::async {

// Logs at ERROR, target "velmora::async", that task `name` ended with an exception.
void report_escaped_exception(const std::string& name, const std::exception_ptr& error) noexcept;

// Runs the task until it ends; nobody waits for it. An exception that escapes it is logged.
inline void spawn_detached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                           std::string name) {
  boost::asio::co_spawn(executor, std::move(task), [name = std::move(name)](const std::exception_ptr& error) {
    if (error) report_escaped_exception(name, error);
  });
}

// A task whose end can be awaited and which can be cancelled. The task runs on a strand of its own, because a
// cancellation signal may only be emitted where the task's cancellation slot is used.
class TaskHandle {
 public:
  TaskHandle(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task)
      : state_(std::make_shared<State>(executor)) {
    boost::asio::co_spawn(
        state_->strand, std::move(task),
        boost::asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](const std::exception_ptr& error) {
          {
            std::lock_guard lock(state->mutex);
            state->outcome = error;
          }
          state->done.notify();
        }));
  }

  // Asks the task to stop at its next suspension point. Thread-safe.
  void cancel() {
    boost::asio::post(state_->strand,
                      [state = state_] { state->cancel.emit(boost::asio::cancellation_type::terminal); });
  }

  // Waits for the task to end: null when it returned, otherwise what ended it (an exception or the cancel).
  // One task at a time may join.
  boost::asio::awaitable<std::exception_ptr> join() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->outcome) co_return *state_->outcome;
      }
      co_await state_->done.wait();
    }
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor)
        : strand(boost::asio::make_strand(executor)), done(executor) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal cancel;
    std::mutex mutex;
    std::optional<std::exception_ptr> outcome;  // set once the task has ended
    Signal done;
  };
  std::shared_ptr<State> state_;
};

// The executor beneath the strands that wrap `executor` (strands of any_io_executor, as TaskHandle makes them);
// any other executor as it is. A task spawned on it runs beside its spawner instead of taking turns with it on
// the spawner's strand.
inline boost::asio::any_io_executor unstranded(boost::asio::any_io_executor executor) {
  while (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    auto inner = strand->get_inner_executor();
    executor = std::move(inner);
  }
  return executor;
}

// Describes an exception for a log line.
std::string describe(const std::exception_ptr& error);

}  // namespace velmora::async
