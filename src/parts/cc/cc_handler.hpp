#pragma once
// The command-and-control link (the Dorq worker loop), the online check, the state push and the program-logs
// supervisor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel_manager/manager.hpp"
#include "parts/cc/authenticate.hpp"
#include "parts/cc/cc_global.hpp"
#include "platform/async/watch.hpp"
#include "platform/result.hpp"
#include "platform/websocket/client.hpp"

namespace velmora::parts::cc::cc_handler {

// The names of the loops that CommandControl starts, as their log records give them.
inline constexpr std::string_view ONLINE_CHECK_TASK = "online check";
inline constexpr std::string_view SUPERVISOR_TASK = "program-logs supervisor";
inline constexpr std::string_view STATE_PUSH_TASK = "state push";

// One consumer message as the broker delivers it.
struct MessageEnvelope {
  std::string message_id;
  std::string payload;

  // The payload as UTF-8 text, or "Message envelope base64 decode error: {}" / "Could not convert decoded
  // bytes to utf8: {}".
  Result<std::string, std::string> decode_payload() const;
};
std::optional<MessageEnvelope> read_envelope(std::string_view text);

// {"ack":true,"messageId":"..."} with the id JSON-escaped.
std::string message_ack(std::string_view message_id);

// Whether a handled payload is acknowledged: a JSON object whose "type" is a string other than
// "request:remove-program".
bool acknowledged(std::string_view payload);

// What the link needs from the rest of the agent; replaceable in tests.
struct LinkHooks {
  std::function<boost::asio::awaitable<std::optional<ApiSocketCreds>>()> authenticate;
  // The dispatch of one payload; completes when its handler has.
  std::function<boost::asio::awaitable<void>(std::string, channel_manager::SharedChannelManager,
                                             cc_global::SharedProgramLogsCurrent)>
      dispatch;
  std::string consumer_base;
};
LinkHooks default_link_hooks();

// The consumer URL with a new subscription name, or why `base` gives none.
Result<std::string, std::string> consumer_url(const std::string& base, const ApiSocketCreds& creds);
Result<std::string, std::string> consumer_url(const std::string& base, const ApiSocketCreds& creds,
                                              std::string_view subscription);

using SharedSocket = async::Shared<std::optional<websocket::Connection>>;
using SharedPingsSent = async::Shared<std::uint16_t>;

// The handling of one text frame: envelope, payload, dispatch, acknowledgement.
boost::asio::awaitable<void> pre_prepare_message_proc(const std::string& text, websocket::Connection& connection,
                                                      const LinkHooks& hooks,
                                                      channel_manager::SharedChannelManager channel_manager,
                                                      cc_global::SharedProgramLogsCurrent program_logs_current);

// Starts the keep-alive, connect and receive tasks on the caller's executor and returns.
boost::asio::awaitable<void> start_dorq_worker_loop(channel_manager::SharedChannelManager channel_manager,
                                                    cc_global::SharedConnectionMode mode,
                                                    cc_global::SharedProgramLogsCurrent program_logs_current,
                                                    LinkHooks hooks = default_link_hooks());

// The online check, every 4 s: the only writer of the mode. `on_online` runs on each change to online.
boost::asio::awaitable<void> periodically_check_online_state(
    cc_global::SharedConnectionMode mode,
    std::function<boost::asio::awaitable<std::optional<ApiSocketCreds>>()> authenticate,
    std::function<void()> on_online);

// The log-streaming task the supervisor starts: given the channel manager and the stop signal's receiver.
using ProgramLogsTask =
    std::function<boost::asio::awaitable<void>(channel_manager::SharedChannelManager, async::WatchReceiver<bool>)>;

// The program-logs supervisor, every 5 ms. While online it keeps one log-streaming task: a task that ended by
// itself is replaced after a pause that grows from 1 s to 60 s while tasks keep ending so.
boost::asio::awaitable<void> send_program_logs(channel_manager::SharedChannelManager channel_manager,
                                               cc_global::SharedConnectionMode mode,
                                               cc_global::SharedProgramLogsCurrent program_logs_current,
                                               ProgramLogsTask task);

// The state push, every 5 s while online.
boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::SharedConnectionMode mode,
                                                         std::function<boost::asio::awaitable<void>()> report);

}  // namespace velmora::parts::cc::cc_handler
