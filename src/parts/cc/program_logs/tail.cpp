#include "parts/cc/program_logs/tail.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/log_target.hpp"
#include "parts/cc/program_logs/payload.hpp"
#include "parts/cc/program_logs/send.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/docker/client.hpp"
#include "platform/log/logger.hpp"
#include "platform/rfc3339.hpp"
#include "platform/utf8.hpp"

namespace velmora::parts::cc::program_logs {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using channel_manager::SharedChannelManager;

constexpr std::string_view TAIL_TASK = "program log tail";
constexpr std::size_t BATCH_LIMIT = 100;
// A batch goes out once this long has passed since the last send, and after this long without a new line.
constexpr std::chrono::seconds BATCH_PERIOD{1};
constexpr auto IDLE_WAIT = std::chrono::steady_clock::duration::max();
// Before a tail takes its log up again from a stored position.
constexpr std::chrono::seconds BACKTRACK_PAUSE{6};
// The Engine is asked for the log from this long before the stored position (itself a minute before its line).
constexpr std::int64_t BACKTRACK_SECONDS = 60;
// Before a follow cycle after a stream error that has no backtracking pause: a failing Engine is not asked again
// at once, for ever.
constexpr std::chrono::seconds REFOLLOW_PAUSE{1};
// How often a tail looks again at a container that is not running (stopped, not yet started, or the Engine away),
// and how long it waits after a followed log ended before it looks: a container that runs again (a restart
// policy, a start command, the Engine back) is followed again within this long. Only a tail whose container is not
// running wakes on it; a followed log costs no wake-up.
constexpr std::chrono::seconds TAIL_RELOOK_PERIOD{5};
// The Engine's answer to an inspection of a container that does not exist.
constexpr unsigned NO_SUCH_CONTAINER = 404;

// How a look at the program's container ended.
enum class LookEnd {
  not_running,  // not running, or the Engine could not tell: look again later
  ended,        // followed until the Engine closed the log (the container stopped)
  failed,       // the log could not be fetched, or its stream failed: follow again
  removed,      // the program has no container any more
};

}  // namespace

// What one program's tail carries from line to line. Owned by start_program_logs, which finishes what a stop
// leaves of it.
struct TailState {
  TailState(std::string id, SharedChannelManager handle, asio::any_io_executor executor)
      : program_id(std::move(id)), manager(std::move(handle)), pool(std::move(executor)) {}
  std::string program_id;
  SharedChannelManager manager;
  asio::any_io_executor pool;
  // The stored position read at the start of the follow cycle, in microseconds (0 for a text that is no number).
  std::optional<std::int64_t> stored;
  std::vector<ProgramLogMessage> batch;  // queued, not yet handed over
  Clock::time_point last_send;
  // The batch being handed over. It runs as a task of its own: a WebSocket write cut short by a stop would break
  // the channel for every later batch.
  std::optional<async::TaskHandle> sending;
  std::shared_ptr<BatchDelivery> delivery;  // what became of it, once `sending` has ended
  // A delivery failed: the position stays at the first line it did not deliver (the sending recorded it) instead
  // of moving on with later lines, until a follow cycle takes the log up again from there.
  bool holding = false;
};

namespace {

// Whether the inspected container's `section` holds `name` as true; a missing or mistyped part is false.
bool inspected_flag(const nlohmann::json& inspected, const char* section, const char* name) {
  const auto part = inspected.find(section);
  if (part == inspected.end() || !part->is_object()) return false;
  const auto flag = part->find(name);
  return flag != part->end() && flag->is_boolean() && flag->get<bool>();
}

bool running(const nlohmann::json& inspected) { return inspected_flag(inspected, "State", "Running"); }

// A container with a TTY writes one console stream instead of the multiplexed one.
bool has_tty(const nlohmann::json& inspected) { return inspected_flag(inspected, "Config", "Tty"); }

docker::Query logs_query(std::int64_t since) {
  return {{"follow", "true"}, {"stdout", "true"},     {"stderr", "true"}, {"since", std::to_string(since)},
          {"until", "0"},     {"timestamps", "true"}, {"tail", ""}};
}

asio::awaitable<void> deliver(SharedChannelManager manager, std::string program_id,
                              std::vector<ProgramLogMessage> frames, std::shared_ptr<BatchDelivery> delivery) {
  *delivery = co_await deliver_batch_logs(std::move(manager), std::move(program_id), frames);
}

// Waits for the batch under way. Giving this wait up (a stop) leaves the send going; a later call waits again.
asio::awaitable<void> settle_send(TailState& tail) {
  const auto failure = co_await tail.sending->join();
  tail.sending.reset();
  if (failure) log_target.error("Sending program logs of {} failed: {}", tail.program_id, async::describe(failure));
  if (failure || *tail.delivery == BatchDelivery::failed) tail.holding = true;
}

asio::awaitable<void> send_batch(TailState& tail) {
  tail.delivery = std::make_shared<BatchDelivery>(BatchDelivery::failed);
  tail.sending.emplace(tail.pool, deliver(tail.manager, tail.program_id, std::exchange(tail.batch, {}), tail.delivery));
  co_await settle_send(tail);
  // Only a batch that went to a channel is followed by the pause.
  if (*tail.delivery != BatchDelivery::no_channel) co_await async::pause(PAUSE_AFTER_SEND);
  tail.last_send = Clock::now();
}

// Lines queued but not handed over are given up; the program's next tail sends them again.
asio::awaitable<void> give_up_batch(TailState& tail) {
  if (tail.batch.empty()) co_return;
  auto first = std::move(tail.batch.front().timestamp);
  tail.batch.clear();
  co_await rewind_log_position(tail.program_id, std::move(first));
}

// The line is split as the Engine sent it: the entry's writer makes its body UTF-8, in the one check a line goes
// through, and a time with any byte outside plain ASCII is no RFC 3339 time. A space never belongs to an invalid
// sequence, so the split falls where it would in the repaired text.
asio::awaitable<void> process_logs(const docker::LogItem& item, TailState& tail) {
  const std::string_view line = item.bytes;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) co_return;
  const std::string timestamp(line.substr(0, space));
  const auto instant = rfc3339::parse(timestamp);
  if (!instant) co_return;
  if (tail.stored && !is_after_position(*instant, *tail.stored)) co_return;
  if (log_target.enabled(logging::Level::debug)) log_target.debug("Sent for batching: {}", utf8::lossy(line));
  auto message = create_message(line.substr(space + 1), timestamp);
  if (!message) co_return;  // the time has been read already
  tail.batch.push_back(std::move(*message));
  // A handful of system calls on a small cached file, done here: a hand-off to another thread for each line
  // would cost more than the work (a new position overwrites the file where it stands).
  if (!tail.holding) co_await advance_log_position(tail.program_id, timestamp);
  if (tail.batch.size() >= BATCH_LIMIT || Clock::now() - tail.last_send >= BATCH_PERIOD) co_await send_batch(tail);
}

// One follow cycle: from the stored position until the stream fails or the Engine closes the log.
asio::awaitable<LookEnd> follow(const docker::Client& docker, bool multiplexed, bool after_error, TailState& tail) {
  tail.holding = false;
  tail.stored.reset();
  const auto positions = co_await read_log_positions(tail.program_id);
  std::int64_t since = 0;
  if (const auto stored = positions ? positions->get_timestamp(tail.program_id) : std::nullopt) {
    const std::int64_t micros = position_micros(*stored).value_or(0);
    const std::int64_t seconds = micros / MICROS_PER_SECOND;
    log_target.debug("Backtracking logs for program_id: {} with the position timestamp: {}", tail.program_id, seconds);
    co_await async::pause(BACKTRACK_PAUSE);
    since = seconds - BACKTRACK_SECONDS;
    tail.stored = micros;
  } else if (after_error) {
    co_await async::pause(REFOLLOW_PAUSE);
  }
  auto stream = co_await docker.logs(tail.program_id, logs_query(since), multiplexed);
  tail.batch.clear();
  tail.last_send = Clock::now();
  if (!stream) {
    log_target.debug("Error fetching logs: {}", stream.error().text());
    co_return LookEnd::failed;
  }
  for (;;) {
    // A pass whose timer runs out on an empty batch does nothing: with nothing queued the tail waits for the next
    // line alone, and a quiet program costs no wake-ups.
    auto event = co_await stream->next_for(tail.batch.empty() ? IDLE_WAIT : BATCH_PERIOD);
    if (!event) {
      log_target.debug("Error fetching logs: {}", event.error().text());
      co_await give_up_batch(tail);
      co_return LookEnd::failed;
    }
    switch (event->status) {
      case docker::LogEvent::Status::ended:
        // The Engine ends a followed log when the container stops: what is queued goes out a period later.
        if (!tail.batch.empty()) {
          co_await async::pause(BATCH_PERIOD);
          co_await send_batch(tail);
        }
        co_return LookEnd::ended;
      case docker::LogEvent::Status::timed_out:
        if (!tail.batch.empty()) co_await send_batch(tail);
        break;
      case docker::LogEvent::Status::item:
        if (event->item.kind == docker::LogItem::Kind::std_out || event->item.kind == docker::LogItem::Kind::std_err) {
          co_await process_logs(event->item, tail);
        }
        break;
    }
  }
}

// Looks at the container once and follows its log while it runs.
asio::awaitable<LookEnd> look_and_follow(const docker::Client& docker, bool after_error, TailState& tail) {
  const auto inspected = co_await docker.inspect_container(tail.program_id);
  if (!inspected) {
    const auto& error = inspected.error();
    const bool missing = error.kind == docker::Error::Kind::status && error.status == NO_SUCH_CONTAINER;
    co_return missing ? LookEnd::removed : LookEnd::not_running;
  }
  if (!running(*inspected)) co_return LookEnd::not_running;
  co_return co_await follow(docker, !has_tty(*inspected), after_error, tail);
}

// Follows the container through all its runs: a container that stops, or is not running yet, is looked at again
// until it runs, and its new run is taken up from the stored position. Ends only when the container is gone.
asio::awaitable<void> tail_logs(TailState& tail) {
  // Log tailing always talks to the local Engine's own socket, whatever "DOCKER_HOST" says.
  auto endpoint = docker::parse_endpoint(docker::LOCAL_SOCKET_ADDRESS);
  if (!endpoint) {
    log_target.error("Failed to connect to Docker: {}", endpoint.error());
    co_return;
  }
  const docker::Client docker(std::move(*endpoint), docker::DEFAULT_ANSWER_LIMIT);
  for (bool after_error = false;;) {
    const auto end = co_await async::contained(TAIL_TASK, look_and_follow(docker, after_error, tail));
    // A look that threw may have done so before its own pause.
    after_error = !end || *end == LookEnd::failed;
    if (!end) {
      co_await async::pause(REFOLLOW_PAUSE);
      continue;
    }
    switch (*end) {
      case LookEnd::removed:
        co_return;
      case LookEnd::not_running:
      case LookEnd::ended:
        co_await async::pause(TAIL_RELOOK_PERIOD);
        break;
      case LookEnd::failed:
        break;
    }
  }
}

}  // namespace

asio::awaitable<void> start_program_logs(std::string program_id, SharedChannelManager manager_handle,
                                         async::WatchReceiver<bool> stop, asio::any_io_executor pool) {
  using namespace asio::experimental::awaitable_operators;
  TailState tail(std::move(program_id), std::move(manager_handle), std::move(pool));
  // Whichever ends first breaks the other off. Both may be given up at any point without losing anything (the
  // watch and the log stream wait on a Signal), so the order in which the two are looked at does not matter.
  const auto first = co_await (tail_logs(tail) || stop.changed());
  if (first.index() == 0) co_return;
  if (stop.borrow()) log_target.debug("Cancellation signal received for program logs.");
  if (tail.sending) co_await settle_send(tail);
  co_await give_up_batch(tail);
}

}  // namespace velmora::parts::cc::program_logs
