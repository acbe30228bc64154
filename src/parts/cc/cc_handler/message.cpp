// Handling one message of the command link: its envelope read, acknowledged and passed on.
#include <exception>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_handler/log_target.hpp"
#include "platform/async/task.hpp"

namespace velmora::parts::cc::cc_handler {
namespace {

namespace asio = boost::asio;

using detail::log_target;

}  // namespace

asio::awaitable<void> pre_prepare_message_proc(const std::string& text, websocket::Connection& connection,
                                               const LinkHooks& hooks,
                                               channel_manager::SharedChannelManager channel_manager,
                                               cc_global::SharedProgramLogsCurrent program_logs_current) {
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
  try {
    co_await hooks.dispatch(*payload, std::move(channel_manager), std::move(program_logs_current));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log_target.error("Handler for message {} failed: {}", envelope->message_id, async::describe(failure));
  if (!acknowledged(*payload)) co_return;
  const auto sent = co_await connection.send_text(message_ack(envelope->message_id));
  if (sent) {
    log_target.info("Sent ACK for message");
  } else {
    log_target.error("Failed to send ACK: {}", sent.error());
  }
}

}  // namespace velmora::parts::cc::cc_handler
