#include "channel_manager/api.hpp"

#include <fmt/format.h>

#include "platform/charset.hpp"
#include "platform/log/logger.hpp"

namespace velmora::channel_manager {
namespace {

namespace asio = boost::asio;

constexpr logging::Target api_log_target{"velmora::channel_manager::api"};

constexpr unsigned FIRST_SUCCESS_STATUS = 200;
constexpr unsigned LAST_SUCCESS_STATUS = 299;

}  // namespace

ChannelApiClient::ChannelApiClient(AgentCredentials credentials, std::string base_url,
                                   std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      agent_id_(std::move(credentials.agent_id)),
      agent_secret_(std::move(credentials.agent_secret)),
      timeout_(timeout) {}

asio::awaitable<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}{}", base_url_, CHANNEL_GRANTS_PATH);
  request.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id_}, {"Agent-Secret", agent_secret_}};
  request.timeout = timeout_;

  auto exchange = co_await client_.open(std::move(request));
  if (!exchange) {
    api_log_target.error("Failed to send request: {}", exchange.error().text());
    co_return std::nullopt;
  }
  const unsigned status = exchange->status();
  auto body = co_await exchange->read_body();
  if (status >= FIRST_SUCCESS_STATUS && status <= LAST_SUCCESS_STATUS) {
    if (!body) {
      api_log_target.error("Failed to deserialize response: {}", body.error().text());
      co_return std::nullopt;
    }
    auto grants = json::from_text<std::vector<ChannelGrant>>(*body);
    if (!grants) {
      api_log_target.error("Failed to deserialize response: error decoding response body: {}", grants.error());
      co_return std::nullopt;
    }
    co_return std::move(grants).value();
  }
  const auto text = body ? charset::decode_body(*body, exchange->head().header("Content-Type")) : std::string();
  api_log_target.error("Get channel grants API call failed with status {}: Response body: {}", http::status_text(status),
                   text);
  co_return std::nullopt;
}

}  // namespace velmora::channel_manager
