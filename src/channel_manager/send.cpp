// Delivery of program-log frames over the channels.

#include <algorithm>

#include "channel_manager/manager.hpp"
#include "channel_manager/log_target.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"

namespace velmora::channel_manager {
namespace {

namespace asio = boost::asio;
using Kind = ChannelProviderErr::Kind;

// A chunk goes out in one burst with one flush; the pause after it lets others use the socket.
constexpr std::size_t BATCH_CHUNK_SIZE = 100;
constexpr auto CHUNK_PAUSE = std::chrono::milliseconds(10);

}  // namespace

// Walks the map in its own order and stops at the first channel whose program matches. The
// socket's lock ends with the inner block, so the position hook runs with only the map held, which
// keeps the lock order map, socket, positions.
asio::awaitable<ChannelManager::Outcome> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                                          std::string timestamp) {
  auto map = co_await channels_.lock();
  for (auto& [name, socket] : *map) {
    std::optional<std::string> failure;
    {
      auto locked = co_await socket.lock();
      // Channels of other programs are skipped; the continue leaves the block and drops this
      // socket's lock before the next one is taken.
      if (locked->program_id != program_id) continue;
      if (auto frame = hooks_->program_log_frame(message, timestamp); frame) {
        const auto sent = co_await locked->stream.send_text(*frame);
        if (!sent) failure = sent.error().text();
      } else {
        failure = std::move(frame).error();
      }
      // Written whether or not the send succeeded.
      log_target.debug("sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
    }
    if (!failure) co_return Outcome{};
    co_await hooks_->update_log_position(program_id, timestamp);
    co_return unexpected(ChannelProviderErr(Kind::CannotSendMsgErr, std::move(*failure)));
  }
  // When no channel carries the program, the line's time still becomes its position, and the
  // error's detail is the program id.
  co_await hooks_->update_log_position(program_id, timestamp);
  co_return unexpected(ChannelProviderErr(Kind::NoChannelFound, std::move(program_id)));
}

// The names are copied under a short lock, and each socket is looked up again under its own short
// lock, so the map is free while chunks are written. A channel removed in between is skipped.
asio::awaitable<ChannelManager::Outcome> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<ProgramLogMessage> frames) {
  std::vector<std::string> names;
  {
    auto map = co_await channels_.lock();
    names.reserve(map->size());
    for (const auto& entry : *map) names.push_back(entry.first);
  }
  for (const auto& name : names) {
    std::optional<SharedChannelSocket> socket;
    {
      auto map = co_await channels_.lock();
      if (auto found = map->find(name); found != map->end()) socket = found->second;
    }
    if (!socket) continue;
    std::optional<std::string> failure;
    // Read only after a failure, when it holds the first index of the failed chunk; a failure
    // needs at least one chunk, so the index is in range. With 250 frames and a failed second
    // chunk it is 100, and frames 100 to 249 are taken up again.
    std::size_t undelivered = frames.size();
    {
      auto locked = co_await socket->lock();
      if (locked->program_id != program_id) continue;
      for (std::size_t start = 0; start < frames.size(); start += BATCH_CHUNK_SIZE) {
        const auto end = std::min(frames.size(), start + BATCH_CHUNK_SIZE);
        std::vector<std::string> chunk;
        chunk.reserve(end - start);
        for (auto k = start; k < end; ++k) chunk.push_back(frames[k].text);
        auto sent = co_await locked->stream.send_texts(std::move(chunk));
        if (!sent) {
          failure = sent.error().text();
          undelivered = start;
          break;
        }
        co_await async::pause(CHUNK_PAUSE);
      }
      log_target.debug("Sent {} logs for batching.", frames.size());
    }
    if (!failure) co_return Outcome{};
    // The next tail of the program starts again from the first line that did not go out. Only ever backwards: after
    // an earlier failure the position already stands at an earlier undelivered line.
    co_await hooks_->rewind_log_position(program_id, frames[undelivered].timestamp);
    co_return unexpected(ChannelProviderErr(Kind::CannotSendMsgErr, std::move(*failure)));
  }
  // An empty batch records no position.
  if (!frames.empty()) co_await hooks_->rewind_log_position(program_id, frames.front().timestamp);
  co_return unexpected(ChannelProviderErr(Kind::NoChannelFound, std::move(program_id)));
}

}  // namespace velmora::channel_manager
