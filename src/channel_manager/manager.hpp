#pragma once
// The channel manager: the program-log channels the cloud grants, one broker WebSocket each. It opens the
// granted channels, adds newly granted ones every 5 s (and when a deployment asks), keeps them alive, reads what
// the cloud sends on them and sends the programs' log lines over them.
//
// Copies of a ChannelManager share the provider and the channel map: there is one set of channels in the
// process. Lock order: a manager handle, the channel map, one socket, a program's log positions.

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "channel_manager/program_log_hooks.hpp"
#include "platform/async/mutex.hpp"
#include "platform/result.hpp"
#include "platform/websocket/client.hpp"

namespace velmora::channel_manager {

// Where the manager asks for the grants. Implementations keep no per-call state and may be called from several
// tasks at once.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The grants (possibly none), or no value when they were not obtained; the cause is logged already.
  virtual boost::asio::awaitable<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

class ChannelProviderErr {
 public:
  enum class Kind : std::uint8_t {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
    TimeoutErr,
    NoAcknowledgmentErr,
    SocketErr,
  };

  ChannelProviderErr(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // What went wrong, without the kind's words.
  const std::string& detail() const { return text_; }
  std::string_view variant_name() const;
  // The display text: "No channel grants: {}".
  std::string text() const;
  // The variant and its text: NoGrants("No channel grants found.").
  std::string debug() const;

  friend bool operator==(const ChannelProviderErr&, const ChannelProviderErr&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The names of the manager's loops, as their log records give them.
inline constexpr std::string_view KEEP_ALIVE_TASK = "channel keep-alive";
inline constexpr std::string_view REFRESH_TASK = "channel refresh";
inline constexpr std::string_view INBOUND_TASK = "channel inbound";

// The periods and bounds of the manager's loops.
inline constexpr std::chrono::milliseconds REFRESH_PERIOD = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds KEEP_ALIVE_PAUSE = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds LATE_CHANNEL_PAUSE = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds INBOUND_PAUSE = std::chrono::milliseconds(5);
inline constexpr std::chrono::milliseconds INBOUND_READ_WAIT = std::chrono::milliseconds(20);
// Opening a channel holds the channel map: a broker that accepts and never answers must not hold it for long.
inline constexpr std::chrono::milliseconds CHANNEL_OPEN_TIMEOUT = std::chrono::seconds(10);
// A channel with this many unanswered pings at the start of its keep-alive step is removed.
inline constexpr std::uint16_t MAX_PINGS_IN_FLIGHT = 3;

struct ChannelTimings {
  std::chrono::milliseconds refresh_period = REFRESH_PERIOD;
  std::chrono::milliseconds keep_alive_pause = KEEP_ALIVE_PAUSE;
  std::chrono::milliseconds late_channel_pause = LATE_CHANNEL_PAUSE;
  std::chrono::milliseconds inbound_pause = INBOUND_PAUSE;
  std::chrono::milliseconds inbound_read_wait = INBOUND_READ_WAIT;
  std::chrono::milliseconds open_timeout = CHANNEL_OPEN_TIMEOUT;
  // Options of every channel's WebSocket (the open bound above replaces its handshake bound).
  websocket::Options socket_options;
};

class ChannelManager;
using SharedChannelManager = async::Shared<ChannelManager>;

class ChannelManager {
 public:
  using Outcome = Result<void, ChannelProviderErr>;

  // An empty channel map. The executor serves the manager's locks and loops; `hooks` is all the manager
  // touches outside its channels.
  ChannelManager(const boost::asio::any_io_executor& executor, std::shared_ptr<ChannelApiProvider> provider,
                 std::shared_ptr<ProgramLogHooks> hooks, ChannelTimings timings = {});

  // Opens the granted channels, then starts the keep-alive, refresh and inbound loops. Called once, at start-up,
  // under the manager handle's lock. The loops start whatever the outcome, so that a device that booted before
  // its network opens its channels once the cloud answers.
  boost::asio::awaitable<Outcome> initialize(SharedProgramLogsCurrent program_logs_current);

  // Opens the granted channels that are not in the map yet. Needs the manager handle's lock.
  boost::asio::awaitable<Outcome> update_managed_channels(SharedProgramLogsCurrent program_logs_current);

  // Opens one granted channel and puts it into the map (replacing one of the same name), then clears
  // `program_logs_current`. Holds the channel map while the channel opens, at most `open_timeout`.
  boost::asio::awaitable<Outcome> add_managed_channel(ChannelGrant grant,
                                                      SharedProgramLogsCurrent program_logs_current);

  // Opens a WebSocket to the address as it stands, within `open_timeout` (a failure of kind timed_out after it).
  boost::asio::awaitable<Result<websocket::Connection, websocket::Failure>> get_web_socket(std::string url) const;

  // The refresh loop, every 5 s; never returns.
  static boost::asio::awaitable<void> handle_channels(SharedChannelManager manager,
                                                      SharedProgramLogsCurrent program_logs_current);
  // The keep-alive loop: pings every channel in cycles and removes the silent ones; never returns.
  static boost::asio::awaitable<void> handle_keep_alives(SharedChannelMap channels,
                                                         std::shared_ptr<ProgramLogHooks> hooks,
                                                         ChannelTimings timings = {});
  // The inbound loop: reads what the cloud sends on every channel; never returns.
  static boost::asio::awaitable<void> handle_message_processing(SharedChannelMap channels,
                                                                std::shared_ptr<ProgramLogHooks> hooks,
                                                                ChannelTimings timings = {});

  // One log line on the first channel carrying the program. When it is not delivered, the line's time is
  // recorded as the program's log position. Holds the channel map throughout.
  boost::asio::awaitable<Outcome> send_program_log(std::string program_id, std::string message, std::string timestamp);
  // The frames on the first channel carrying the program, in chunks of at most 100, each written in one burst.
  // When a chunk fails the later ones are not written, and the time of the first line not delivered is recorded
  // as the program's log position.
  boost::asio::awaitable<Outcome> send_program_batch_logs(std::string program_id,
                                                          std::vector<ProgramLogMessage> frames);

  // Whether the map holds a channel of this name (locks the map briefly).
  boost::asio::awaitable<bool> has_channel(std::string_view name) const;
  const SharedChannelMap& channels() const { return channels_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ChannelApiProvider> provider_;
  std::shared_ptr<ProgramLogHooks> hooks_;
  SharedChannelMap channels_;
  ChannelTimings timings_;
};

// One channel's step of a keep-alive cycle, under the map's lock: false when the channel leaves the map.
boost::asio::awaitable<bool> ping_managed_channel(const std::string& name, SharedChannelSocket socket,
                                                  ProgramLogHooks& hooks, const ChannelTimings& timings);

// The keep-alive cycle's table of the channels and their pings in flight, in the map's order.
boost::asio::awaitable<std::string> channels_table(ChannelMap& channels);

// "program-log-channel-{}".
std::string program_log_channel_name(std::string_view program_id);

}  // namespace velmora::channel_manager

// {} gives the display text, {:?} the debug form.
template <>
struct fmt::formatter<velmora::channel_manager::ChannelProviderErr> {
  bool debug = false;
  constexpr auto parse(fmt::format_parse_context& context) {
    auto it = context.begin();
    if (it != context.end() && *it == '?') {
      debug = true;
      ++it;
    }
    if (it != context.end() && *it != '}') throw fmt::format_error("invalid format for ChannelProviderErr");
    return it;
  }
  template <typename Context>
  auto format(const velmora::channel_manager::ChannelProviderErr& error, Context& context) const {
    const auto text = debug ? error.debug() : error.text();
    return std::copy(text.begin(), text.end(), context.out());
  }
};
