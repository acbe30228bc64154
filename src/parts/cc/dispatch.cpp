#include "parts/cc/dispatch.hpp"

#include "platform/log/logger.hpp"

namespace velmora::parts::cc {
namespace {
constexpr logging::Target log_target{"velmora::parts::cc"};
}

const std::map<std::string, CommandHandler, std::less<>>& command_table() {
  static const std::map<std::string, CommandHandler, std::less<>> table{
      {"deploy:advise", nullptr},
      {"request:stop-program", nullptr},
      {"request:start-program", nullptr},
      {"request:remove-program", nullptr},
      {"request:program-overview", nullptr},
      {"wireguard:let-latest-config", nullptr},
      {"request:self-update", nullptr},
  };
  return table;
}

boost::asio::awaitable<void> parse_and_switch_message(std::string payload,
                                                      channel_manager::SharedChannelManager channel_manager,
                                                      cc_global::SharedProgramLogsCurrent program_logs_current) {
  auto message = nlohmann::json::parse(payload, nullptr, false);
  if (message.is_discarded()) {
    log_target.error("A malformed message arrived.");
    co_return;
  }
  if (!message.is_object()) co_return;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string()) co_return;
  const auto& table = command_table();
  const auto row = table.find(type->get_ref<const std::string&>());
  if (row == table.end()) {
    log_target.error("A message with an unsupported type arrived.");
    co_return;
  }
  if (!row->second) co_return;
  const auto data = message.find("data");
  co_await row->second(data == message.end() ? nlohmann::json() : *data, std::move(channel_manager),
                       std::move(program_logs_current));
}

}  // namespace velmora::parts::cc
