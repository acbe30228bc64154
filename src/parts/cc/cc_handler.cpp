/*
 * Runs the command-and-control link and the periodic tasks that depend on the online mode. Three
 * detached tasks share one socket slot and one ping count. The connect task logs in and opens a
 * websocket when the slot is empty. The keep-alive task pings, and empties the slot after too many
 * unanswered pings or a failed send. The receive task zeroes the count on a pong and dispatches
 * text messages. The online check sets the shared mode by trying to log in, and the link tasks
 * idle in autonomous mode. Each loop runs its passes through async::contained, so a failing pass
 * does not end the loop.
 */
#include "parts/cc/cc_handler.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <random>

#include "build_config.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/url/web_url.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cc_global::ConnectionMode;

constexpr logging::Target log_target{"velmora::parts::cc::cc_handler"};

constexpr auto KEEP_ALIVE_PAUSE = 2s;
// pings_sent counts the pings sent since the last pong. The link is dropped once a ping raises the
// count past this limit, which is the fourth ping without a pong, about 8 s into silence.
constexpr std::uint16_t LOST_PINGS_LIMIT = 3;
constexpr auto CONNECT_PAUSE = 2s;
// A receive pass pauses this long and then waits up to READ_WAIT for an event, so a quiet pass
// spans about 150 ms.
constexpr auto RECEIVE_PAUSE = 100ms;
constexpr auto READ_WAIT = 50ms;
constexpr std::size_t SUBSCRIPTION_NAME_LENGTH = 10;
// 62 characters; a subscription name is SUBSCRIPTION_NAME_LENGTH characters, each drawn
// independently from this set.
constexpr std::string_view SUBSCRIPTION_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view SUBSCRIPTION_TYPE = "Key_Shared";
constexpr std::string_view RECEIVER_QUEUE_SIZE = "50";

constexpr std::string_view KEEP_ALIVE_TASK = "dorq keep-alive";
constexpr std::string_view CONNECT_TASK = "dorq connect";
constexpr std::string_view RECEIVE_TASK = "dorq receive";

constexpr auto ONLINE_CHECK_PERIOD = 4s;
constexpr auto STATE_PUSH_PERIOD = 5s;
// The supervisor looks this often only while it has work; otherwise it sleeps until the mode or
// the flag changes.
constexpr auto SUPERVISOR_PERIOD = 5ms;

using async::Interval;
using async::pause;

std::string subscription_name() {
  // Seeded once per thread from random_device. Every connect draws a fresh name, so each link gets
  // its own subscription.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, SUBSCRIPTION_ALPHABET.size() - 1);
  std::string name;
  for (std::size_t i = 0; i < SUBSCRIPTION_NAME_LENGTH; ++i) name += SUBSCRIPTION_ALPHABET[pick(generator)];
  return name;
}

asio::awaitable<Result<websocket::Connection, std::string>> create_web_socket_client(const std::string& base,
                                                                                    const ApiSocketCreds& creds) {
  auto url = consumer_url(base, creds);
  // A malformed address fails here, before any connection is attempted.
  if (!url) co_return unexpected(std::move(url).error());
  co_return co_await websocket::Connection::connect(*url);
}

asio::awaitable<void> ping_pass(const SharedConnectionMode& mode, const SharedSocket& socket,
                                const SharedPingsSent& pings_sent) {
  // The mode is read before any lock. After that, locks are taken socket first and ping count
  // second, here as in the connect and receive passes.
  if (co_await mode.get() == ConnectionMode::Autonomous) co_return;
  auto slot = co_await socket.lock();
  auto pings = co_await pings_sent.lock();
  // With no link there is nothing to ping, and the count is left as it is.
  if (!slot->has_value()) co_return;
  const auto sent = co_await (*slot)->ping();
  if (sent) {
    *pings += 1;
    if (*pings > LOST_PINGS_LIMIT) {
      log_target.info("Maximum pings of {} lost", LOST_PINGS_LIMIT);
      // Emptying the slot is what makes the connect task reconnect on its next pass.
      slot->reset();
    }
  } else {
    log_target.info("Could not send a ping: {}", sent.error());
    slot->reset();
  }
}

asio::awaitable<void> keep_alive_task(SharedConnectionMode mode, SharedSocket socket, SharedPingsSent pings_sent) {
  for (;;) {
    co_await pause(KEEP_ALIVE_PAUSE);
    co_await async::contained(KEEP_ALIVE_TASK, ping_pass(mode, socket, pings_sent));
  }
}

asio::awaitable<void> connect_pass(const SharedConnectionMode& mode, const SharedSocket& socket,
                                   const SharedPingsSent& pings_sent, const LinkHooks& hooks) {
  if (co_await mode.get() == ConnectionMode::Autonomous) co_return;
  auto slot = co_await socket.lock();
  // The slot stays locked through the login and the connect, so pings and reads wait until this
  // attempt fills it or gives up.
  if (slot->has_value()) co_return;
  log_target.info("Reconnecting");
  // Goes through the hooks, so a caller can supply its own login; the default hooks log in with a
  // new AgentApi.
  const auto creds = co_await hooks.authenticate();
  if (!creds) {
    log_target.error("Cannot connect to API to open command and control link.");
    co_return;
  }
  log_target.info("Connecting to command and control channel {} at {}", creds->channel, hooks.consumer_base);
  auto connection = co_await create_web_socket_client(hooks.consumer_base, *creds);
  if (!connection) {
    log_target.error("Could not create web socket connection: {}", connection.error());
    co_return;
  }
  log_target.info("Websocket connection created successfully");
  slot->emplace(std::move(*connection));
  // A fresh link starts with no pings outstanding.
  co_await pings_sent.set(0);
}

asio::awaitable<void> connect_task(SharedConnectionMode mode, SharedSocket socket, SharedPingsSent pings_sent,
                                   LinkHooks hooks) {
  for (;;) {
    // The pause comes after the pass, so the first attempt happens at once.
    co_await async::contained(CONNECT_TASK, connect_pass(mode, socket, pings_sent, hooks));
    co_await pause(CONNECT_PAUSE);
  }
}

// Whether a receive pass that began at `start` may sleep through: online, with a link that has nothing queued.
// The link then wakes `changed` at its next event until the pass unwatches it.
asio::awaitable<bool> watch_quiet_link(const SharedSocket& socket, const std::shared_ptr<async::Signal>& changed) {
  auto slot = co_await socket.lock();
  // A queued event means the pass should read at once rather than sleep.
  if (!slot->has_value() || (*slot)->has_event()) co_return false;
  (*slot)->watch_events(changed);
  co_return true;
}

asio::awaitable<void> unwatch_link(const SharedSocket& socket, const std::shared_ptr<async::Signal>& changed) {
  auto slot = co_await socket.lock();
  // The link may have been dropped during the wait, and then there is nothing to unwatch.
  if (slot->has_value()) (*slot)->unwatch_events(changed);
}

// What the receive loop works with, pass after pass.
struct ReceiveLink {
  SharedConnectionMode mode;
  SharedSocket socket;
  SharedPingsSent pings_sent;
  SharedChannelManager channel_manager;
  SharedProgramLogsCurrent program_logs_current;
  LinkHooks hooks;
  // Woken by the mode and socket watches that receive_task holds and, while a pass watches the
  // link, by the link's events.
  std::shared_ptr<async::Signal> changed;
};

// A pass pauses, then waits a little for the link's next event. While nothing is queued, one wait stands for
// both: it ends at the pass's end, or early at an event, a change of the mode or of the link, and the pass then
// goes on where it would have stood.
asio::awaitable<void> receive_pass(const ReceiveLink& link) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // One window covers both steps: with RECEIVE_PAUSE at 100 ms and READ_WAIT at 50 ms, it ends 150
  // ms after start.
  const auto window_end = start + RECEIVE_PAUSE + READ_WAIT;
  const auto current = co_await link.mode.get();
  bool woken = false;
  if (current == ConnectionMode::Online) {
    // Consumes any wake-up left from earlier passes, so the wait below answers only to changes
    // from now on.
    link.changed->consume();
    if (co_await watch_quiet_link(link.socket, link.changed)) {
      woken = co_await link.changed->wait_until(window_end);
      co_await unwatch_link(link.socket, link.changed);
      // A timeout with nothing happening has the same outcome as pausing and then reading nothing,
      // so the pass ends here.
      if (!woken) co_return;
    }
  }
  // Returns at once when the wake came after 100 ms; after an event at 30 ms the pass still waits
  // here until 100 ms.
  co_await async::pause_until(start + RECEIVE_PAUSE);
  // Uses the mode read at the start of the pass; a change is seen by the next pass.
  if (current == ConnectionMode::Autonomous) co_return;
  auto slot = co_await link.socket.lock();
  if (!slot->has_value()) co_return;
  // After a wake the read gets only what is left of the window: woken at 120 ms, it waits about 30
  // ms, and past the window it waits zero. When no quiet link was watched, it waits the full
  // READ_WAIT.
  const auto wait = woken ? std::max(window_end - Clock::now(), Clock::duration::zero()) : READ_WAIT;
  const auto event = co_await (*slot)->next_event(wait);
  if (!event) co_return;
  if (event->kind == websocket::EventKind::Pong) {
    // One pong clears every outstanding ping.
    co_await link.pings_sent.set(0);
  } else if (event->kind == websocket::EventKind::Text) {
    // Handled while the slot stays locked, so the ack goes out on the same link and no ping or
    // reconnect interleaves with it.
    co_await pre_prepare_message_proc(event->data, **slot, link.hooks, link.channel_manager,
                                      link.program_logs_current);
  }
}

asio::awaitable<void> receive_task(ReceiveLink link) {
  // Held for the loop's whole lifetime, these watches make changes of the mode and of the link
  // wake `changed`.
  const auto mode_watch = link.mode.watch(link.changed);
  const auto link_watch = link.socket.watch(link.changed);
  for (;;) {
    const bool passed = co_await async::contained(RECEIVE_TASK, receive_pass(link));
    // A pass that failed before its pause would otherwise be tried again at once.
    if (!passed) co_await pause(RECEIVE_PAUSE);
  }
}

}  // namespace

// The production hooks: the cloud login, the real message dispatcher and the built-in broker
// address.
LinkHooks default_link_hooks() {
  return LinkHooks{[] { return authenticate_to_cloud(); },
                   [](std::string payload, SharedChannelManager manager, SharedProgramLogsCurrent flag) {
                     return parse_and_switch_message(std::move(payload), std::move(manager), std::move(flag));
                   },
                   build_config::broker_consumer_base};
}

Result<std::string, std::string> consumer_url(const std::string& base, const ApiSocketCreds& creds,
                                              std::string_view subscription) {
  // The address is read as browsers read it, so the channel's characters are encoded by those rules.
  auto url = url::parse_web(fmt::format("{}/{}/{}", base, creds.channel, subscription));
  if (!url) return unexpected(std::move(url).error());
  const url::QueryPair query[] = {
      {"subscriptionType", SUBSCRIPTION_TYPE}, {"receiverQueueSize", RECEIVER_QUEUE_SIZE}, {"token", creds.token}};
  return url::append_query_pairs(std::move(*url), query);
}

Result<std::string, std::string> consumer_url(const std::string& base, const ApiSocketCreds& creds) {
  // Draws a new random subscription name on every call.
  return consumer_url(base, creds, subscription_name());
}

asio::awaitable<void> pre_prepare_message_proc(const std::string& text, websocket::Connection& connection,
                                               const LinkHooks& hooks, SharedChannelManager channel_manager,
                                               SharedProgramLogsCurrent program_logs_current) {
  // A message that cannot be read as an envelope, or whose payload cannot be decoded, is dropped
  // without an ack.
  const auto envelope = read_envelope(text);
  if (!envelope) {
    log_target.info("Unable to decode JSON");
    co_return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    log_target.info("Error: {}", payload.error());
    co_return;
  }
  // A failing handler ends its command, never the link: the message is then treated as handled.
  std::exception_ptr failure;
  // An exception from the handler is caught and logged with the message id, and the ack below is
  // still sent when the payload calls for one.
  try {
    co_await hooks.dispatch(*payload, std::move(channel_manager), std::move(program_logs_current));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_target.error("Handler for message {} failed: {}", envelope->message_id, async::describe(failure));
  // Only payloads that acknowledged() accepts are acked. A failed send is logged and the link is
  // kept.
  if (!acknowledged(*payload)) co_return;
  const auto sent = co_await connection.send_text(message_ack(envelope->message_id));
  if (sent) {
    log_target.info("Sent ACK for message");
  } else {
    log_target.error("Failed to send ACK: {}", sent.error());
  }
}

asio::awaitable<void> start_dorq_worker_loop(SharedChannelManager channel_manager, SharedConnectionMode mode,
                                             SharedProgramLogsCurrent program_logs_current, LinkHooks hooks) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The slot starts empty and the count at zero, so the connect task's first pass opens the link.
  SharedSocket socket(executor, std::nullopt);
  SharedPingsSent pings_sent(executor, 0);
  // The tasks are detached and this coroutine returns at once. Each spawn's by-value parameters
  // are built before the moves below.
  async::spawn_detached(executor, keep_alive_task(mode, socket, pings_sent), std::string(KEEP_ALIVE_TASK));
  async::spawn_detached(executor, connect_task(mode, socket, pings_sent, hooks), std::string(CONNECT_TASK));
  ReceiveLink link{std::move(mode),
                   std::move(socket),
                   std::move(pings_sent),
                   std::move(channel_manager),
                   std::move(program_logs_current),
                   std::move(hooks),
                   std::make_shared<async::Signal>(executor)};
  async::spawn_detached(executor, receive_task(std::move(link)), std::string(RECEIVE_TASK));
}

namespace {
asio::awaitable<void> online_check_pass(
    const SharedConnectionMode& mode,
    const std::function<asio::awaitable<std::optional<ApiSocketCreds>>()>& authenticate,
    const std::function<void()>& on_online) {
  const auto creds = co_await authenticate();
  if (!creds) {
    // The mode is read and written under one lock, so the log line matches the transition actually
    // made.
    auto current = co_await mode.lock();
    if (*current == ConnectionMode::Online) log_target.info("Transitioning from online mode to autonomous mode.");
    *current = ConnectionMode::Autonomous;
    co_return;
  }
  if (co_await mode.get() == ConnectionMode::Autonomous) {
    log_target.info("Transitioning from autonomous mode to online mode.");
    // on_online runs only on a change from Autonomous, and before the mode is set to Online. The
    // get and the set each take the lock separately.
    if (on_online) on_online();
  }
  co_await mode.set(ConnectionMode::Online);
}
}  // namespace

asio::awaitable<void> periodically_check_online_state(
    SharedConnectionMode mode, std::function<asio::awaitable<std::optional<ApiSocketCreds>>()> authenticate,
    std::function<void()> on_online) {
  // Every 4 s a login attempt decides the mode. A failing pass is contained, and the next tick
  // tries again.
  Interval interval(ONLINE_CHECK_PERIOD);
  for (;;) {
    co_await interval.tick();
    co_await async::contained(ONLINE_CHECK_TASK, online_check_pass(mode, authenticate, on_online));
  }
}

namespace {
// The task owns a copy of its callable: a coroutine made by a lambda refers to the lambda's captures, which must
// outlive it even when the supervisor that started it is gone.
asio::awaitable<void> run_program_logs_task(ProgramLogsTask task, SharedChannelManager channel_manager,
                                            async::WatchReceiver<bool> stop) {
  co_await task(std::move(channel_manager), std::move(stop));
}
}  // namespace

asio::awaitable<void> send_program_logs(SharedChannelManager channel_manager, SharedConnectionMode mode,
                                        SharedProgramLogsCurrent program_logs_current, ProgramLogsTask task) {
  struct Held {
    async::TaskHandle handle;
    async::WatchSender<bool> stop;
  };
  std::optional<Held> held;
  const auto executor = co_await asio::this_coro::executor;
  // Empties `held` before anything can fail. The stop value goes out only while some receiver
  // still listens, and join reports a task failure as an exception pointer.
  auto stop_task = [&](std::string_view signal_line, std::string_view end_line) -> asio::awaitable<void> {
    Held taken = std::move(*held);
    held.reset();
    if (taken.stop.receiver_count() > 0) {
      taken.stop.send(true);
      log_target.debug("{}", signal_line);
    }
    if (const auto failure = co_await taken.handle.join()) {
      log_target.error("Program logs task failed to finish gracefully: {}", async::describe(failure));
    } else {
      log_target.debug("{}", end_line);
    }
  };
  // A pass that finds nothing to do is followed by passes that find nothing either, until the mode or the flag
  // changes: the supervisor sleeps until then and takes the schedule up at its next tick, as though it had looked
  // on every tick in between.
  const auto changed = std::make_shared<async::Signal>(executor);
  const auto mode_watch = mode.watch(changed);
  const auto flag_watch = program_logs_current.watch(changed);
  Interval interval(SUPERVISOR_PERIOD);
  // One pass; false when it found nothing to do.
  auto pass = [&]() -> asio::awaitable<bool> {
    // In autonomous mode any running task is stopped and none is started.
    if (co_await mode.get() == ConnectionMode::Autonomous) {
      if (!held) co_return false;
      co_await stop_task("Sent shutdown signal to program logs task.", "Program logs task stopped gracefully.");
      co_return true;
    }
    const bool current = co_await program_logs_current.get();
    // A set flag with a running task means nothing to do. A cleared flag, or no task (as after an
    // autonomous spell), means start afresh.
    if (current && held) co_return false;
    if (held) {
      co_await stop_task(
          "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
          "programs",
          "Program logs task stopped gracefully and will be restarted.");
    }
    auto [stop, receiver] = async::make_watch(false);
    // The flag is set before the task starts, so a clear that arrives afterwards is seen by a
    // later pass and causes another restart.
    co_await program_logs_current.set(true);
    held.emplace(Held{async::TaskHandle(executor, run_program_logs_task(task, channel_manager, std::move(receiver))),
                      std::move(stop)});
    co_return true;
  };
  for (;;) {
    co_await interval.tick();
    // A pass that failed found something to do: the next tick looks again.
    const auto busy = co_await async::contained(SUPERVISOR_TASK, pass());
    // value_or(true) makes a pass that threw count as busy, so the next tick retries instead of
    // sleeping.
    if (busy.value_or(true)) continue;
    co_await changed->wait();
    interval.skip_missed();
  }
}

asio::awaitable<void> send_program_state_to_cloud(SharedConnectionMode mode, std::function<asio::awaitable<void>()> report) {
  Interval interval(STATE_PUSH_PERIOD);
  auto pass = [&]() -> asio::awaitable<void> {
    // Reports only while online and when a report function is set; a failing report is contained
    // and retried 5 s later.
    if (co_await mode.get() == ConnectionMode::Online && report) co_await report();
  };
  for (;;) {
    co_await interval.tick();
    co_await async::contained(STATE_PUSH_TASK, pass());
  }
}

}  // namespace velmora::parts::cc::cc_handler
