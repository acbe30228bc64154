#include "channel_manager/manager.hpp"

#include <algorithm>

#include "channel_manager/log_target.hpp"
#include "platform/async/contained.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/logger.hpp"

namespace velmora::channel_manager {
namespace {

namespace asio = boost::asio;
using Kind = ChannelProviderErr::Kind;

constexpr std::string_view PROGRAM_LOG_CHANNEL_PREFIX = "program-log-channel-";
constexpr std::string_view INITIAL_GRANTS_MISSING =
    "Failed to retrieve channel grants during initialisation. The API returned no data.";
constexpr std::string_view GRANTS_MISSING = "No channel grants found.";

// A channel that did not open, in the manager's words: a connection that ran out of the open bound says which.
ChannelProviderErr open_failure(const websocket::Failure& failure, std::chrono::milliseconds open_timeout) {
  if (failure.kind == websocket::FailureKind::timed_out) {
    return ChannelProviderErr(Kind::WebSocketConnErr,
                              fmt::format("Timed out after {} ms opening the connection", open_timeout.count()));
  }
  return ChannelProviderErr(Kind::WebSocketConnErr, failure.text());
}

}  // namespace

// ---- errors ----

std::string_view ChannelProviderErr::variant_name() const {
  switch (kind_) {
    case Kind::WebSocketConnErr: return "WebSocketConnErr";
    case Kind::UnknownWebSocketTypeReturned: return "UnknownWebSocketTypeReturned";
    case Kind::CannotSendMsgErr: return "CannotSendMsgErr";
    case Kind::NoChannelFound: return "NoChannelFound";
    case Kind::NoGrants: return "NoGrants";
    case Kind::TimeoutErr: return "TimeoutErr";
    case Kind::NoAcknowledgmentErr: return "NoAcknowledgmentErr";
    case Kind::SocketErr: return "SocketErr";
  }
  return "SocketErr";
}

std::string ChannelProviderErr::text() const {
  switch (kind_) {
    case Kind::WebSocketConnErr: return fmt::format("WebSocket connection failed: {}", text_);
    case Kind::UnknownWebSocketTypeReturned: return fmt::format("Unknown type of web socket returned: {}", text_);
    case Kind::CannotSendMsgErr: return fmt::format("Cannot send message: {}", text_);
    case Kind::NoChannelFound: return fmt::format("No channel found for the given parameter: {}", text_);
    case Kind::NoGrants: return fmt::format("No channel grants: {}", text_);
    case Kind::TimeoutErr: return fmt::format("Timeout error: {}", text_);
    case Kind::NoAcknowledgmentErr: return fmt::format("No ack received error: {}", text_);
    case Kind::SocketErr: return fmt::format("Socket error: {}", text_);
  }
  return text_;
}

std::string ChannelProviderErr::debug() const { return fmt::format("{}({:?})", variant_name(), text_); }

std::string program_log_channel_name(std::string_view program_id) {
  return fmt::format("{}{}", PROGRAM_LOG_CHANNEL_PREFIX, program_id);
}

// ---- the manager ----

ChannelManager::ChannelManager(const asio::any_io_executor& executor, std::shared_ptr<ChannelApiProvider> provider,
                               std::shared_ptr<ProgramLogHooks> hooks, ChannelTimings timings)
    : executor_(executor),
      provider_(std::move(provider)),
      hooks_(std::move(hooks)),
      channels_(executor, ChannelMap{}),
      timings_(timings) {}

asio::awaitable<ChannelManager::Outcome> ChannelManager::initialize(SharedProgramLogsCurrent program_logs_current) {
  Outcome outcome;
  auto grants = co_await provider_->get_channel_grants();
  if (!grants) {
    outcome = unexpected(ChannelProviderErr(Kind::NoGrants, std::string(INITIAL_GRANTS_MISSING)));
  } else {
    for (auto& grant : *grants) {
      outcome = co_await add_managed_channel(std::move(grant), program_logs_current);
      if (!outcome) break;
    }
  }
  // The loops start in any case: the refresh is the retry of whatever failed here.
  SharedChannelManager refresh_handle(executor_, *this);
  async::spawn_detached(executor_, handle_keep_alives(channels_, hooks_, timings_),
                        std::string(KEEP_ALIVE_TASK));
  async::spawn_detached(executor_, handle_channels(std::move(refresh_handle), std::move(program_logs_current)),
                        std::string(REFRESH_TASK));
  async::spawn_detached(executor_, handle_message_processing(channels_, hooks_, timings_),
                        std::string(INBOUND_TASK));
  co_return outcome;
}

asio::awaitable<ChannelManager::Outcome> ChannelManager::update_managed_channels(
    SharedProgramLogsCurrent program_logs_current) {
  auto grants = co_await provider_->get_channel_grants();
  if (!grants) co_return unexpected(ChannelProviderErr(Kind::NoGrants, std::string(GRANTS_MISSING)));
  for (auto& grant : *grants) {
    // A present name is kept as it is, even when its grant changed.
    const bool present = co_await has_channel(grant.channel_name);
    if (present) continue;
    log_target.info("New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    auto added = co_await add_managed_channel(std::move(grant), program_logs_current);
    if (!added) co_return added;
  }
  co_return Outcome{};
}

asio::awaitable<ChannelManager::Outcome> ChannelManager::add_managed_channel(
    ChannelGrant grant, SharedProgramLogsCurrent program_logs_current) {
  {
    auto channels = co_await channels_.lock();
    if (grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE) {
      co_return unexpected(ChannelProviderErr(Kind::UnknownWebSocketTypeReturned, grant.channel_type.type));
    }
    auto opened = co_await get_web_socket(grant.url);
    if (!opened) co_return unexpected(open_failure(opened.error(), timings_.open_timeout));
    SharedChannelSocket socket(executor_, Socket{std::move(grant.channel_type.program_id), std::move(*opened), 0});
    // A socket it replaces closes, without a Close frame, once its last holder lets it go.
    (*channels).insert_or_assign(std::move(grant.channel_name), std::move(socket));
  }
  co_await program_logs_current.set(false);
  co_return Outcome{};
}

asio::awaitable<Result<websocket::Connection, websocket::Failure>> ChannelManager::get_web_socket(
    std::string url) const {
  auto options = timings_.socket_options;
  options.handshake_timeout = timings_.open_timeout;
  co_return co_await websocket::Connection::connect(url, options);
}

asio::awaitable<bool> ChannelManager::has_channel(std::string_view name) const {
  auto channels = co_await channels_.lock();
  co_return channels->find(std::string(name)) != channels->end();
}

asio::awaitable<void> ChannelManager::handle_channels(SharedChannelManager manager,
                                                      SharedProgramLogsCurrent program_logs_current) {
  const auto period = (co_await manager.lock())->timings_.refresh_period;
  async::Interval interval(period);
  auto pass = [&]() -> asio::awaitable<void> {
    // The manager stays locked for the whole pass, the grant request included.
    auto locked = co_await manager.lock();
    auto updated = co_await locked->update_managed_channels(program_logs_current);
    if (!updated) {
      log_target.debug("Failed to update managed channels: {}", updated.error());
    }
  };
  for (;;) {
    co_await interval.tick();
    co_await async::contained(REFRESH_TASK, pass());
  }
}

}  // namespace velmora::channel_manager
