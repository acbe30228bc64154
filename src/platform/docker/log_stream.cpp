// Followed container logs. A reader on the connection's strand decodes the log and hands its items over through a
// bounded queue; once it has handed over all that was waiting it parks the connection out of the event loop until
// the next read tick, which every followed log shares.
#include "platform/docker/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <chrono>

#include "platform/async/queue.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/docker/answer.hpp"
#include "platform/docker/exchange.hpp"

namespace velmora::docker {

namespace asio = boost::asio;
using detail::encode;
using detail::is_success;

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// Items the log reader may hold before it stops reading, so that the Engine holds the rest.
constexpr std::size_t LOG_CHANNEL_CAPACITY = 256;
// A followed log that has handed over all it read waits for the next of these ticks before it reads again. The
// Engine sends each line on its own, so every line of every busy log would otherwise be a wake-up of its own;
// the ticks are the same for every log, so the lines of all of them that came meanwhile are read at one. A line
// waits at most one tick, a fifth of the second that log streaming holds a batch for.
constexpr std::chrono::milliseconds LOG_READ_TICK{200};

}  // namespace

// What the reader hands over: an item, an error, or (neither) the end.
struct Delivery {
  std::optional<LogItem> item;
  std::optional<Error> error;
};

struct LogStream::State {
  State(const asio::any_io_executor& strand_executor, std::unique_ptr<detail::Exchange> e)
      : strand(strand_executor), exchange(std::move(e)), queue(LOG_CHANNEL_CAPACITY) {}
  asio::any_io_executor strand;  // the connection's executor: the reader, and the close
  std::unique_ptr<detail::Exchange> exchange;
  async::BoundedQueue<Delivery> queue;
  bool ended = false;     // touched by the consumer only
  bool released = false;  // touched on the strand only
};

namespace {

// Hands one delivery to the consumer; false when it has gone.
// g++ 12 coroutine rule: see src/platform/README.md
asio::awaitable<bool> hand_over(LogStream::State& state, Delivery delivery) {
  co_return co_await state.queue.send(std::move(delivery));
}

asio::awaitable<bool> hand_over_items(LogStream::State& state, std::vector<LogItem>& items) {
  for (auto& item : items) {
    Delivery delivery;
    delivery.item = std::move(item);
    const bool taken = co_await hand_over(state, std::move(delivery));
    if (!taken) co_return false;
  }
  items.clear();
  co_return true;
}

std::chrono::steady_clock::time_point next_read_tick() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>((now / LOG_READ_TICK + 1) * LOG_READ_TICK));
}

asio::awaitable<void> read_log(std::shared_ptr<LogStream::State> state, bool multiplexed) {
  detail::LogDecoder decoder(multiplexed);
  std::vector<LogItem> items;
  for (;;) {
    auto piece = co_await state->exchange->next_piece();
    Delivery last;  // an error, or the end
    if (!piece) {
      last.error = piece.error();
    } else if (!*piece) {
      decoder.finish(items);
    } else if (auto fed = decoder.feed(**piece, items); !fed) {
      last.error = fed.error();
    } else {
      const bool handed_over = co_await hand_over_items(*state, items);
      if (!handed_over) co_return;
      if (state->exchange->more_is_waiting()) continue;
      // Out of the event loop until the tick: the lines the program writes meanwhile wake nobody.
      state->exchange->stop_watching();
      co_await async::pause_until(next_read_tick());
      // Released meanwhile: no read was under way to break off.
      if (state->released) co_return;
      auto watched = state->exchange->watch_again();
      if (watched) continue;
      last.error = watched.error();
    }
    const bool handed_over = co_await hand_over_items(*state, items);
    if (handed_over) co_await hand_over(*state, std::move(last));
    co_return;
  }
}

}  // namespace

LogStream::LogStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
LogStream::LogStream(LogStream&&) noexcept = default;
LogStream& LogStream::operator=(LogStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

LogStream::~LogStream() { release(); }

void LogStream::release() noexcept {
  if (!state_) return;
  state_->queue.close();
  // The connection belongs to the reader's strand; breaking off its read there ends the reader.
  asio::post(state_->strand, [state = state_] {
    state->released = true;
    state->exchange->cancel();
  });
  state_.reset();
}

asio::awaitable<Result<std::optional<LogItem>, Error>> LogStream::next() {
  for (;;) {
    auto event = co_await next_for(std::chrono::hours(1));
    if (!event) co_return unexpected(std::move(event).error());
    if (event->status == LogEvent::Status::item) co_return std::optional<LogItem>(std::move(event->item));
    if (event->status == LogEvent::Status::ended) co_return std::optional<LogItem>{};
  }
}

asio::awaitable<Result<LogEvent, Error>> LogStream::next_for(std::chrono::steady_clock::duration wait) {
  if (state_->ended) co_return LogEvent{LogEvent::Status::ended, {}};
  auto received = co_await state_->queue.receive_for(wait);
  using Status = async::Received<Delivery>::Status;
  if (received.status == Status::timed_out) co_return LogEvent{LogEvent::Status::timed_out, {}};
  if (received.status == Status::ended) {
    state_->ended = true;
    co_return LogEvent{LogEvent::Status::ended, {}};
  }
  auto& delivery = *received.item;
  if (delivery.error) {
    state_->ended = true;
    co_return unexpected(std::move(*delivery.error));
  }
  if (!delivery.item) {
    state_->ended = true;
    co_return LogEvent{LogEvent::Status::ended, {}};
  }
  co_return LogEvent{LogEvent::Status::item, std::move(*delivery.item)};
}

namespace {

asio::awaitable<Result<LogStream, Error>> logs_on(Strand strand, Endpoint endpoint, detail::Request request,
                                                  std::chrono::steady_clock::duration answer_limit, bool multiplexed) {
  auto exchange = co_await detail::Exchange::start(strand, endpoint, std::move(request), answer_limit);
  if (!exchange) co_return unexpected(std::move(exchange).error());
  if (!is_success((*exchange)->status())) {
    auto text = co_await (*exchange)->read_all();
    if (!text) co_return unexpected(std::move(text).error());
    co_return unexpected(detail::status_error((*exchange)->status(), *text));
  }
  auto state = std::make_shared<LogStream::State>(strand, std::move(*exchange));
  asio::co_spawn(strand, read_log(state, multiplexed), [state](const std::exception_ptr& error) {
    if (!error) return;
    async::report_escaped_exception("docker log reader", error);
    // Whoever waits for the next item learns that none will come.
    Delivery failure;
    failure.error = Error{Error::Kind::stream, 0, async::describe(error)};
    state->queue.close_with(std::move(failure));
  });
  co_return LogStream(std::move(state));
}

}  // namespace

asio::awaitable<Result<LogStream, Error>> Client::logs(std::string name, Query query, bool multiplexed) const {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  detail::Request request{"GET", request_target(fmt::format("/containers/{}/logs", encode(name)), query), {}, {}};
  auto work = logs_on(strand, endpoint_, std::move(request), answer_limit_, multiplexed);
  co_return co_await async::run_on(strand, std::move(work));
}

}  // namespace velmora::docker
