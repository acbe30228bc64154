/*
 * Runs the command link as three detached loops that share one socket slot and one ping counter.
 * The keep-alive loop pings every 2 s and empties the slot after a failed send or too many
 * unanswered pings. The connect loop authenticates and opens a new connection whenever the slot is
 * empty. The receive loop reads one event per pass, zeroing the counter on a pong and handing each
 * text frame to message handling. All three do nothing while the mode is autonomous, and each runs
 * its passes under contained so that a failing pass does not end its loop.
 */
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "build_config.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_handler/log_target.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/polling_windows.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cc_global::ConnectionMode;

using detail::log_target;

constexpr auto KEEP_ALIVE_PAUSE = 2s;
// The counter rises after each sent ping and falls back to 0 on a pong. With a limit of 3, the
// fourth ping sent without a pong takes it to 4, and that pass empties the slot, about 8 s of
// silence.
constexpr std::uint16_t LOST_PINGS_LIMIT = 3;
constexpr auto CONNECT_PAUSE = 2s;
constexpr auto RECEIVE_PAUSE = 100ms;
// How long a receive pass waits for an event once its pause is over.
constexpr auto READ_WAIT = 50ms;

constexpr std::string_view KEEP_ALIVE_TASK = "dorq keep-alive";
constexpr std::string_view CONNECT_TASK = "dorq connect";
constexpr std::string_view RECEIVE_TASK = "dorq receive";

using async::pause;

// A bad address is wrapped as an address-kind Failure, so the caller logs it the same way as a
// failed connect.
asio::awaitable<Result<websocket::Connection, websocket::Failure>> create_web_socket_client(
    const std::string& base, const ApiSocketCreds& creds) {
  auto url = consumer_url(base, creds);
  if (!url) co_return unexpected(websocket::Failure{websocket::FailureKind::address, std::move(url).error()});
  co_return co_await websocket::Connection::connect(*url);
}

asio::awaitable<void> ping_pass(const cc_global::SharedConnectionMode& mode, const SharedSocket& socket,
                                const SharedPingsSent& pings_sent) {
  const auto current = co_await mode.get();
  if (current == ConnectionMode::Autonomous) co_return;
  // Takes the socket lock before the counter lock, the same order connect_pass uses when it zeroes
  // the counter.
  auto slot = co_await socket.lock();
  auto pings = co_await pings_sent.lock();
  // With no socket there is nothing to ping, and the counter is left as it is.
  if (!slot->has_value()) co_return;
  const auto sent = co_await (*slot)->ping();
  if (sent) {
    *pings += 1;
    if (*pings > LOST_PINGS_LIMIT) {
      log_target.info("Maximum pings of {} lost", LOST_PINGS_LIMIT);
      // Emptying the slot lets the connect loop reconnect on its next pass. The counter is zeroed
      // there, not here.
      slot->reset();
    }
  } else {
    log_target.info("Could not send a ping: {}", sent.error());
    slot->reset();
  }
}

asio::awaitable<void> keep_alive_task(cc_global::SharedConnectionMode mode, SharedSocket socket,
                                      SharedPingsSent pings_sent) {
  for (;;) {
    // The pause comes first, so the first ping goes out 2 s after start.
    co_await pause(KEEP_ALIVE_PAUSE);
    co_await async::contained(KEEP_ALIVE_TASK, ping_pass(mode, socket, pings_sent));
  }
}

asio::awaitable<void> connect_pass(const cc_global::SharedConnectionMode& mode, const SharedSocket& socket,
                                   const SharedPingsSent& pings_sent, const LinkHooks& hooks) {
  const auto current = co_await mode.get();
  if (current == ConnectionMode::Autonomous) co_return;
  auto slot = co_await socket.lock();
  // The slot lock is held from here through authentication and connecting, so the keep-alive and
  // receive passes wait until this pass is done.
  if (slot->has_value()) co_return;
  log_target.info("Reconnecting");
  // Authentication runs only while no socket is held, so each 2 s retry authenticates again.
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
  // Zeroed after the new connection is stored, so pings counted on the old link cannot drop the
  // new one.
  co_await pings_sent.set(0);
}

asio::awaitable<void> connect_task(cc_global::SharedConnectionMode mode, SharedSocket socket,
                                   SharedPingsSent pings_sent, LinkHooks hooks) {
  for (;;) {
    // The pass comes before the pause, so the first connect attempt runs at once.
    co_await async::contained(CONNECT_TASK, connect_pass(mode, socket, pings_sent, hooks));
    co_await pause(CONNECT_PAUSE);
  }
}

// Whether a receive pass that began at `start` may sleep through: online, with a link that has nothing queued.
// The link then wakes `changed` at its next event until the pass unwatches it.
asio::awaitable<bool> watch_quiet_link(const SharedSocket& socket, const std::shared_ptr<async::Signal>& changed) {
  // Returns false when there is no socket or an event is already queued, so the pass reads at once
  // instead of sleeping. The check and the registration happen under one lock hold.
  auto slot = co_await socket.lock();
  if (!slot->has_value() || (*slot)->has_event()) co_return false;
  (*slot)->watch_events(changed);
  co_return true;
}

asio::awaitable<void> unwatch_link(const SharedSocket& socket, const std::shared_ptr<async::Signal>& changed) {
  auto slot = co_await socket.lock();
  // Unregisters only if a socket is still held.
  if (slot->has_value()) (*slot)->unwatch_events(changed);
}

// What the receive loop works with, pass after pass.
struct ReceiveLink {
  cc_global::SharedConnectionMode mode;
  SharedSocket socket;
  SharedPingsSent pings_sent;
  channel_manager::SharedChannelManager channel_manager;
  cc_global::SharedProgramLogsCurrent program_logs_current;
  LinkHooks hooks;
  // One signal woken by mode changes, socket-slot changes (watched in receive_task) and, during a
  // quiet wait, the link's own events.
  std::shared_ptr<async::Signal> changed;
};

// A pass pauses, then waits a little for the link's next event. While nothing is queued, one wait stands for
// both: it ends at the pass's end, or early at an event, a change of the mode or of the link, and the pass then
// goes on where it would have stood.
asio::awaitable<void> receive_pass(const ReceiveLink& link) {
  using Clock = std::chrono::steady_clock;
  // The pass is one window: its pause and its read wait.
  const async::PollingWindows pass(Clock::now(), RECEIVE_PAUSE + READ_WAIT);
  // The mode is read once, and every later step of the pass uses this value.
  const auto current = co_await link.mode.get();
  bool woken = false;
  if (current == ConnectionMode::Online) {
    // Drops any wake left over from before this pass, so only later changes end the wait.
    link.changed->consume();
    const bool quiet = co_await watch_quiet_link(link.socket, link.changed);
    if (quiet) {
      // A result of 0 counts as woken early. Otherwise the whole window ran out with nothing
      // happening, and the pass has nothing left to do.
      woken = co_await link.changed->wait_through(pass, 1) == 0;
      co_await unwatch_link(link.socket, link.changed);
      // The full pause and read time has already passed, so the pass ends without pausing or
      // reading again.
      if (!woken) co_return;
    }
  }
  // Still keeps the 100 ms pause from the window's start. If woken at 30 ms, it sleeps until 100
  // ms; if woken at 120 ms, it goes on at once.
  co_await async::pause_until(pass.start_of(0) + RECEIVE_PAUSE);
  if (current == ConnectionMode::Autonomous) co_return;
  auto slot = co_await link.socket.lock();
  if (!slot->has_value()) co_return;
  // If woken, the read waits only for what is left of the window: woken at 120 ms, it waits 30 ms,
  // and past the end it waits zero. Otherwise, when offline or when the link was absent or busy at
  // the start, it waits the full 50 ms.
  const auto wait = woken ? std::max(pass.end_of(0) - Clock::now(), Clock::duration::zero()) : READ_WAIT;
  const auto event = co_await (*slot)->next_event(wait);
  if (!event) co_return;
  if (event->kind == websocket::EventKind::Pong) {
    co_await link.pings_sent.set(0);
  } else if (event->kind == websocket::EventKind::Text) {
    // Handling and the acknowledgement run while the socket lock is held, so the ping and
    // reconnect steps wait until the message is done.
    co_await pre_prepare_message_proc(event->data, **slot, link.hooks, link.channel_manager, link.program_logs_current);
  }
}

asio::awaitable<void> receive_task(ReceiveLink link) {
  // The two watches are held for the task's whole life, since the loop never returns.
  const auto mode_watch = link.mode.watch(link.changed);
  const auto link_watch = link.socket.watch(link.changed);
  for (;;) {
    const bool passed = co_await async::contained(RECEIVE_TASK, receive_pass(link));
    // A pass that failed before its pause would otherwise be tried again at once.
    if (!passed) co_await pause(RECEIVE_PAUSE);
  }
}

}  // namespace

// The defaults are cloud authentication, dispatch through parse_and_switch_message, and the
// consumer base from the build configuration.
LinkHooks default_link_hooks() {
  return LinkHooks{
      [] { return authenticate_to_cloud(); },
      [](std::string payload, channel_manager::SharedChannelManager manager, cc_global::SharedProgramLogsCurrent flag) {
        return parse_and_switch_message(std::move(payload), std::move(manager), std::move(flag));
      },
      build_config::broker_consumer_base};
}

asio::awaitable<void> start_dorq_worker_loop(channel_manager::SharedChannelManager channel_manager,
                                             cc_global::SharedConnectionMode mode,
                                             cc_global::SharedProgramLogsCurrent program_logs_current,
                                             LinkHooks hooks) {
  // All three tasks and their shared state use the caller's executor.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The slot starts empty, so the connect loop's first pass opens the link.
  SharedSocket socket(executor, std::nullopt);
  SharedPingsSent pings_sent(executor, 0);
  async::spawn_detached(executor, keep_alive_task(mode, socket, pings_sent), std::string(KEEP_ALIVE_TASK));
  async::spawn_detached(executor, connect_task(mode, socket, pings_sent, hooks), std::string(CONNECT_TASK));
  ReceiveLink link{std::move(mode),
                   std::move(socket),
                   std::move(pings_sent),
                   std::move(channel_manager),
                   std::move(program_logs_current),
                   std::move(hooks),
                   std::make_shared<async::Signal>(executor)};
  // The function returns as soon as the receive task is spawned; it does not wait for the link.
  async::spawn_detached(executor, receive_task(std::move(link)), std::string(RECEIVE_TASK));
}

}  // namespace velmora::parts::cc::cc_handler
