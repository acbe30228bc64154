// The notice that the relay configuration the cloud asked for is in place.

#include <string_view>

#include "parts/api/agent_api.hpp"
#include "parts/api/log_target.hpp"
#include "parts/errors.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::api {
namespace {
// Appended to the API base address. The notice carries the identity headers and an empty body,
// unlike the programs query, which sends no body at all.
constexpr std::string_view RELAY_CHANGES_COMPLETED_PATH =
    "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
}  // namespace

boost::asio::awaitable<void> AgentApi::notify_relay_changes_completed() {
  auto notice = request("POST", RELAY_CHANGES_COMPLETED_PATH, {});
  auto exchange = co_await client_.open(std::move(notice));
  // When no exchange opens, nothing is logged here.
  if (!exchange) co_return;
  if (succeeded(exchange->status())) {
    log_target.info("Informed cloud that the latest relay configuration requests have been met.");
  } else {
    log_target.error("{}", errors::coded(errors::ErrorCode::UnknownAuthentication));
  }
}

}  // namespace velmora::parts::api
