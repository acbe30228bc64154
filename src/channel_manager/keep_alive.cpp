// The keep-alive and inbound loops of the channel manager.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel_manager/manager.hpp"
#include "channel_manager/log_target.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/polling_windows.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/text_table.hpp"

namespace velmora::channel_manager {
namespace {

namespace asio = boost::asio;
// Freezes (true) or releases (false) the program's stored log position.
asio::awaitable<void> set_refresh_tailing(ProgramLogHooks& hooks, const std::string& program_id, bool value) {
  auto saved = co_await hooks.set_refresh_tailing(program_id, value);
  if (!saved) log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error());
}

using Clock = std::chrono::steady_clock;
using Entry = std::pair<const std::string, SharedChannelSocket>;

// Reads at most one event from the channel, waiting until `until`.
asio::awaitable<void> read_channel(Entry& entry, ProgramLogHooks& hooks, Clock::time_point until) {
  using websocket::EventKind;
  auto& [name, socket] = entry;
  std::optional<websocket::Event> event;
  const std::string* program_id = nullptr;
  {
    auto locked = co_await socket.lock();
    event = co_await locked->stream.next_event(std::max(until - Clock::now(), Clock::duration::zero()));
    // A failed read or an ended connection is left to the keep-alive, whose next ping fails.
    if (!event || event->kind == EventKind::Error || event->kind == EventKind::End) co_return;
    locked->pings_in_flight = 0;
    // The socket's program id stays as it is while the map is held.
    program_id = &locked->program_id;
  }
  if (event->kind == EventKind::Text) {
    // Any text from the cloud confirms that it receives the channel.
    co_await set_refresh_tailing(hooks, *program_id, false);
  } else if (event->kind != EventKind::Pong) {
    log_target.debug("Unsupported message type received on channel {}.", name);
  }
}

// Where a pass takes up reading the channels one by one.
struct Resume {
  std::size_t channel = 0;
  Clock::time_point window_end;
};

// Until the first event arrives on any channel, a pass only waits out each channel's window in turn. While no
// channel has an event queued, one wait stands for all those windows: it ends at the first arrival, and the pass
// goes on in the window that arrival fell into, as it would have read the channels one by one (the channel
// count when nothing arrived at all).
asio::awaitable<Resume> wait_out_quiet_windows(const std::vector<Entry*>& entries, const ChannelTimings& timings,
                                               const std::shared_ptr<async::Signal>& arrival) {
  // An arrival noticed in an earlier pass is in has_event below, if it is still unread.
  arrival->consume();
  const async::PollingWindows windows(Clock::now(), timings.inbound_read_wait);
  bool quiet = true;
  for (auto* entry : entries) {
    auto locked = co_await entry->second.lock();
    locked->stream.watch_events(arrival);
    quiet = quiet && !locked->stream.has_event();
  }
  std::size_t window = 0;
  if (quiet) window = co_await arrival->wait_through(windows, entries.size());
  for (auto* entry : entries) (co_await entry->second.lock())->stream.unwatch_events(arrival);
  co_return Resume{window, windows.end_of(window)};
}

// One inbound pass: at most one event from each channel, in the map's order, waiting a little on each. False
// when there was no channel to read.
// `entries` is the pass's own list of the map's entries, kept from pass to pass so that a pass allocates nothing.
asio::awaitable<bool> read_every_channel(const SharedChannelMap& channels, ProgramLogHooks& hooks,
                                         const ChannelTimings& timings, const std::shared_ptr<async::Signal>& arrival,
                                         std::vector<Entry*>& entries) {
  auto map = co_await channels.lock();
  if (map->empty()) co_return false;
  entries.clear();
  for (auto& entry : *map) entries.push_back(&entry);
  auto [next, window_end] = co_await wait_out_quiet_windows(entries, timings, arrival);
  for (; next < entries.size(); ++next) {
    co_await read_channel(*entries[next], hooks, window_end);
    window_end = Clock::now() + timings.inbound_read_wait;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::string> channels_table(ChannelMap& channels) {
  std::vector<text_table::Row> rows;
  rows.reserve(channels.size() + 1);
  rows.push_back({"Channel", "Pings in flight"});
  for (auto& [name, socket] : channels) {
    const auto pings = (co_await socket.lock())->pings_in_flight;
    rows.push_back({name, std::to_string(pings)});
  }
  co_return text_table::render(rows);
}

asio::awaitable<bool> ping_managed_channel(const std::string& name, SharedChannelSocket socket,
                                           ProgramLogHooks& hooks, const ChannelTimings& timings) {
  auto locked = co_await socket.lock();
  if (locked->pings_in_flight >= MAX_PINGS_IN_FLIGHT) {
    log_target.debug("Channel '{}' failed to respond after {} pings. Removing it.", name, locked->pings_in_flight);
    co_return false;
  }
  const auto pinged = co_await locked->stream.ping();
  if (!pinged) co_return false;
  if (locked->pings_in_flight == 0) {
    locked->pings_in_flight = 1;
    co_return true;
  }
  // The previous ping is still unanswered: log streaming stops moving the position until the cloud answers.
  co_await set_refresh_tailing(hooks, locked->program_id, true);
  log_target.debug("Instructed to re-position the logs for program_id {}", locked->program_id);
  co_await async::pause(timings.late_channel_pause);
  ++locked->pings_in_flight;
  co_return true;
}

asio::awaitable<void> ChannelManager::handle_keep_alives(SharedChannelMap channels,
                                                         std::shared_ptr<ProgramLogHooks> hooks,
                                                         ChannelTimings timings) {
  std::vector<std::string> removed;
  auto pass = [&]() -> asio::awaitable<void> {
    auto map = co_await channels.lock();
    // Built whatever the level, as the cycle's own record of the channels.
    const auto table = co_await channels_table(*map);
    log_target.debug("\n{}", table);
    removed.clear();
    for (auto& [name, socket] : *map) {
      const bool kept = co_await ping_managed_channel(name, socket, *hooks, timings);
      if (!kept) removed.push_back(name);
    }
    for (const auto& name : removed) map->erase(name);
  };
  for (;;) {
    log_target.debug("Pinging program channels.");
    co_await async::pause(timings.keep_alive_pause);
    co_await async::contained(KEEP_ALIVE_TASK, pass());
  }
}

asio::awaitable<void> ChannelManager::handle_message_processing(SharedChannelMap channels,
                                                                std::shared_ptr<ProgramLogHooks> hooks,
                                                                ChannelTimings timings) {
  // With no channel there is nothing to read until one is added: the loop sleeps until the map grows.
  const auto resized = std::make_shared<async::Signal>(co_await asio::this_coro::executor);
  const auto map_watch = channels.watch(resized);
  const auto arrival = std::make_shared<async::Signal>(co_await asio::this_coro::executor);
  std::vector<Entry*> entries;
  for (;;) {
    co_await async::pause(timings.inbound_pause);
    // A pass that failed had channels to read: the next pass reads them again.
    const auto read =
        co_await async::contained(INBOUND_TASK, read_every_channel(channels, *hooks, timings, arrival, entries));
    if (!read.value_or(true)) co_await resized->wait();
  }
}

}  // namespace velmora::channel_manager
