// The keep-alive and inbound loops of the channel manager.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"
#include "platform/text_table.hpp"

namespace velmora::channel_manager {
namespace {

namespace asio = boost::asio;
using parts::cc::program_logs::LogPositions;
using parts::cc::program_logs::modify_log_positions;

constexpr logging::Target log_target{"velmora::channel_manager::manager"};

// Freezes (true) or releases (false) the program's stored log position.
asio::awaitable<void> set_refresh_tailing(const std::string& program_id, bool value) {
  auto saved = co_await modify_log_positions(program_id, [value](LogPositions& positions) {
    positions.refresh_tailing = value;
  });
  if (!saved) log_target.debug("Error saving log positions for program {}: {}", program_id, saved.error().to_string());
}

// One inbound pass: at most one event from each channel, waiting a little on each. False when there was no
// channel to read.
asio::awaitable<bool> read_every_channel(const SharedChannelMap& channels, const ChannelTimings& timings) {
  using websocket::EventKind;
  auto map = co_await channels.lock();
  if (map->empty()) co_return false;
  for (auto& [name, socket] : *map) {
    std::optional<websocket::Event> event;
    const std::string* program_id = nullptr;
    {
      auto locked = co_await socket.lock();
      event = co_await locked->stream.next_event(timings.inbound_read_wait);
      // A failed read or an ended connection is left to the keep-alive, whose next ping fails.
      if (!event || event->kind == EventKind::Error || event->kind == EventKind::End) continue;
      locked->pings_in_flight = 0;
      // The socket's program id stays as it is while the map is held.
      program_id = &locked->program_id;
    }
    if (event->kind == EventKind::Text) {
      // Any text from the cloud confirms that it receives the channel.
      co_await set_refresh_tailing(*program_id, false);
    } else if (event->kind != EventKind::Pong) {
      log_target.debug("Unsupported message type received on channel {}.", name);
    }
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

asio::awaitable<bool> ping_managed_channel(const std::string& name, SharedSocket socket,
                                           const ChannelTimings& timings) {
  auto locked = co_await socket.lock();
  if (locked->pings_in_flight >= MAX_PINGS_IN_FLIGHT) {
    log_target.debug("Channel '{}' failed to respond after {} pings. Removing it.", name, locked->pings_in_flight);
    co_return false;
  }
  if (!co_await locked->stream.ping()) co_return false;
  if (locked->pings_in_flight == 0) {
    locked->pings_in_flight = 1;
    co_return true;
  }
  // The previous ping is still unanswered: log streaming stops moving the position until the cloud answers.
  co_await set_refresh_tailing(locked->program_id, true);
  log_target.debug("Instructed to re-position the logs for program_id {}", locked->program_id);
  co_await async::pause(timings.late_channel_pause);
  ++locked->pings_in_flight;
  co_return true;
}

asio::awaitable<void> ChannelManager::handle_keep_alives(SharedChannelMap channels, ChannelTimings timings) {
  std::vector<std::string> removed;
  for (;;) {
    log_target.debug("Pinging program channels.");
    co_await async::pause(timings.keep_alive_pause);
    auto map = co_await channels.lock();
    // Built whatever the level, as the cycle's own record of the channels.
    const auto table = co_await channels_table(*map);
    log_target.debug("\n{}", table);
    removed.clear();
    for (auto& [name, socket] : *map) {
      if (!co_await ping_managed_channel(name, socket, timings)) removed.push_back(name);
    }
    for (const auto& name : removed) map->erase(name);
  }
}

asio::awaitable<void> ChannelManager::handle_message_processing(SharedChannelMap channels, ChannelTimings timings) {
  // With no channel there is nothing to read until one is added: the loop sleeps until the map grows.
  const auto resized = std::make_shared<async::Signal>(co_await asio::this_coro::executor);
  const auto map_watch = channels.watch(resized);
  for (;;) {
    co_await async::pause(timings.inbound_pause);
    if (!co_await read_every_channel(channels, timings)) co_await resized->wait();
  }
}

}  // namespace velmora::channel_manager
