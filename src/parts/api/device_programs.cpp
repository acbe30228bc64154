#include "parts/api/device_programs.hpp"

#include "parts/api/agent_api.hpp"
#include "parts/api/log_target.hpp"
#include "parts/errors.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::api {

namespace {

constexpr unsigned UNAUTHORIZED = 401;  // answered with an AuthorizeError

// The caller learns only that there is no answer; the reason goes to the log, without the transport's text.
void log_unanswered() { log_target.error("Error: {}", errors::coded(errors::ErrorCode::UnknownAuthentication)); }

void log_unreadable(const json::Error& error) {
  log_target.error("Error: {}", errors::coded(errors::ErrorCode::InvalidJson, error.text()));
}

}  // namespace

boost::asio::awaitable<std::optional<GetDeviceProgramsResponse>> AgentApi::get_device_programs() {
  auto request = this->request("GET", DEVICE_PROGRAMS_PATH, {});
  request.body.reset();  // no body at all, not an empty one
  auto exchange = co_await client_.open(std::move(request));
  if (!exchange) {
    log_unanswered();
    co_return std::nullopt;
  }
  const unsigned status = exchange->status();
  if (!succeeded(status) && status != UNAUTHORIZED) {
    log_unanswered();
    co_return std::nullopt;
  }
  auto body = co_await exchange->read_body();
  if (!body) {
    log_unanswered();
    co_return std::nullopt;
  }
  if (status == UNAUTHORIZED) {
    auto refusal = json::from_text<AuthorizeError>(*body);
    if (refusal) {
      log_target.error("Error: {}", refusal->message);
    } else {
      log_unreadable(refusal.error());
    }
    co_return std::nullopt;
  }
  auto answer = json::from_text<GetDeviceProgramsResponse>(*body);
  if (!answer) {
    log_unreadable(answer.error());
    co_return std::nullopt;
  }
  co_return std::move(answer).value();
}

}  // namespace velmora::parts::api
