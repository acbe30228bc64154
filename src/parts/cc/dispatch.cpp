/*
 * Turns one command payload into a call of its handler. The text is parsed and must be an object
 * with a string "type", and that type picks the handler from command_table(). The handler receives
 * a CommandData holding the "data" member (null when there is none) and the raw payload text,
 * along with the channel manager and program_logs_current. The adapters in the anonymous namespace
 * fit handlers that take fewer arguments to the CommandHandler signature. Only a parse failure and
 * an unknown type are logged; other rejections return silently.
 */
#include "parts/cc/dispatch.hpp"

#include <nlohmann/json.hpp>

#include "parts/cc/command_data.hpp"
#include "parts/cc/deployment_handler.hpp"
#include "parts/cc/log_target.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/cc/wireguard_refresh.hpp"
#include "platform/async/blocking.hpp"
#include "platform/json/nesting.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::cc {
namespace {

// A handler that needs only `program_logs_current`.
template <boost::asio::awaitable<void> (*Handler)(CommandData, cc_global::SharedProgramLogsCurrent)>
CommandHandler with_program_logs() {
  // Captures nothing: Handler is a template argument, and the channel manager is dropped.
  return [](CommandData data, channel_manager::SharedChannelManager, cc_global::SharedProgramLogsCurrent flag) {
    return Handler(std::move(data), std::move(flag));
  };
}

boost::asio::awaitable<void> program_overview(CommandData, channel_manager::SharedChannelManager,
                                              cc_global::SharedProgramLogsCurrent) {
  co_await handle_request_program_overview_message();
}

// Returns at once: the refresh runs as a task of its own.
boost::asio::awaitable<void> latest_wireguard_config(CommandData, channel_manager::SharedChannelManager,
                                                     cc_global::SharedProgramLogsCurrent) {
  handle_request_to_get_latest_wireguard_config();
  co_return;
}

// Returns once `chmod` and `systemd-run` have ended, which they do on a blocking-work thread; the update itself
// runs in a unit of its own.
boost::asio::awaitable<void> self_update(CommandData, channel_manager::SharedChannelManager,
                                         cc_global::SharedProgramLogsCurrent) {
  // run_blocking keeps the blocking self-update off the executor's thread.
  co_await async::run_blocking([] { program_control::handle_self_update_message(); });
}
}  // namespace

const std::map<std::string, CommandHandler, std::less<>>& command_table() {
  // A function-local static, built once on first use. Keys match exactly: "Deploy:advise" is an
  // unsupported type.
  static const std::map<std::string, CommandHandler, std::less<>> table{
      {"deploy:advise", handle_deployment_advise_message},
      {"request:stop-program", with_program_logs<program_control::handle_stop_program_message>()},
      {"request:start-program", with_program_logs<program_control::handle_start_program_message>()},
      {"request:remove-program", with_program_logs<program_control::handle_remove_program_message>()},
      {"request:program-overview", program_overview},
      {"wireguard:let-latest-config", latest_wireguard_config},
      {"request:self-update", self_update},
  };
  return table;
}

boost::asio::awaitable<void> parse_and_switch_message(std::string payload,
                                                      channel_manager::SharedChannelManager channel_manager,
                                                      cc_global::SharedProgramLogsCurrent program_logs_current) {
  auto message = json::parse_bounded(payload);
  if (message.is_discarded()) {
    log_target.error("A malformed message arrived.");
    co_return;
  }
  // Valid JSON that is not an object, such as [1,2], is turned away without a log line.
  if (!message.is_object()) co_return;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) co_return;
  const auto& table = command_table();
  const auto row = table.find(type->get_ref<const std::string&>());
  if (row == table.end()) {
    log_target.error("A message with an unsupported type arrived.");
    co_return;
  }
  // An empty CommandHandler entry accepts the type and does nothing.
  if (!row->second) co_return;
  const auto found = message.find("data");
  // g++ 12 coroutine rule: see src/platform/README.md
  CommandData data;
  if (found != message.end()) data.value = std::move(*found);
  // Moved last: parsing has finished with the text, and message holds its own parsed values.
  data.payload = std::move(payload);
  co_await row->second(std::move(data), std::move(channel_manager), std::move(program_logs_current));
}

}  // namespace velmora::parts::cc
