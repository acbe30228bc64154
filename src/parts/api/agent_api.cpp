/*
 * Builds the agent's cloud API client and its login. Every request shares one base address and the
 * JSON headers, and every call except the login also gets the configured identity headers. The
 * login describes the device on a blocking-work thread, then adds the configured identity and the
 * build constants. It posts the body to the authenticate path under its own time-out and reads the
 * reply according to its status. Every failure ends in an empty result and a DEBUG line.
 */
#include "parts/api/agent_api.hpp"

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "parts/api/log_target.hpp"
#include "parts/api/machine_id.hpp"
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/surroundings.hpp"
#include "parts/system_info.hpp"
#include "platform/async/blocking.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/logger.hpp"

namespace velmora::parts::api {

// An explicit factory wins. Otherwise the installed surroundings decide, and when they name no
// maker either, the default constructor reads the configuration and uses the built-in address.
AgentApi make_agent_api(const AgentApiFactory& factory) {
  if (factory) return factory();
  const auto around = surroundings();
  return around->make_api ? around->make_api() : AgentApi();
}

Result<std::string, std::string> AuthorizeRequest::to_json() const {
  // nlohmann's objects keep their members sorted by key.
  nlohmann::json body = {
      {"agentId", agent_id},           {"agentSecret", agent_secret}, {"agentVersion", agent_version},
      {"architecture", architecture},  {"deviceInfo", device_info},   {"kernelConfig", kernel_config},
      {"machineId", machine_id},       {"operatingSystem", operating_system},
  };
  return json::to_text(body);
}

AgentApi::AgentApi() : AgentApi(config::AgentConfig(), build_config::cloud_api_base) {}

AgentApi::AgentApi(config::AgentConfig config, std::string base_url, std::chrono::milliseconds login_timeout)
    : config_(std::move(config)), base_url_(std::move(base_url)), login_timeout_(login_timeout) {}

http::Request AgentApi::request(std::string method, std::string_view path, std::string body, bool with_identity) const {
  http::Request out;
  out.method = std::move(method);
  // Plain concatenation with no separator added, so a base that ends in a slash would give a
  // doubled slash before the path.
  out.url = base_url_ + std::string(path);
  out.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (with_identity) {
    out.headers.push_back({"Agent-Id", config_.get_agent_id()});
    out.headers.push_back({"Agent-Secret", config_.get_agent_secret()});
  }
  out.body = std::move(body);
  return out;
}

namespace {

// The device's part of a login: `uname` run and the device's files read afresh. It blocks.
void describe_device(AuthorizeRequest& login) {
  login.operating_system = std::string(get_operating_system_name());
  login.machine_id = get_machine_id();
  if (auto uname = system_info::get_uname_info(); !uname) {
    log_target.debug("Error fetching uname info: {}", uname.error().text());
  } else {
    login.device_info = uname->all;
    if (auto kernel = system_info::get_kernel_config(uname->release); kernel) {
      login.kernel_config = std::move(kernel).value();
    } else {
      log_target.debug("{}", kernel.error().text());
    }
  }
}

}  // namespace

boost::asio::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() {
  AuthorizeRequest login;
  // The lambda holds `login` by reference. This works because the coroutine waits here until the
  // blocking work has finished, while `login` is still alive.
  co_await async::run_blocking([&login] { describe_device(login); });
  login.agent_id = config_.get_agent_id();
  login.agent_secret = config_.get_agent_secret();
  login.agent_version = std::string(constants::AGENT_VERSION);
  login.architecture = std::string(constants::AGENT_ARCHITECTURE);

  auto body = login.to_json();
  if (!body) {
    log_target.debug("Could not write the login request: {}", body.error());
    co_return std::nullopt;
  }
  // Sent without the identity headers, because the login carries the agent id and secret in its
  // body instead.
  auto request = this->request("POST", AUTHENTICATE_PATH, std::move(*body), false);
  // Only the login gets this time-out; every other call keeps the request's default.
  request.timeout = login_timeout_;
  auto exchange = co_await client_.open(std::move(request));
  if (!exchange) co_return std::nullopt;

  const unsigned status = exchange->status();
  // Only 200 and 401 have a body worth reading. Any other status is logged as three digits (503 as
  // "503", 5 as "005") with the destination base.
  if (status != 200 && status != 401) {
    log_target.debug("Error: {:03}, {}. Dest: {}", status, errors::coded(errors::ErrorCode::UnknownAuthentication),
                     base_url_);
    co_return std::nullopt;
  }
  auto reply = co_await exchange->read_body();
  if (!reply) co_return std::nullopt;
  // A 401 is a refusal: its message is logged, but the caller still gets nothing, just as for any
  // other failure.
  if (status == 401) {
    auto refusal = json::from_text<AuthorizeError>(*reply);
    if (!refusal) {
      log_target.debug("Unreadable login refusal: {}", refusal.error());
      co_return std::nullopt;
    }
    log_target.debug("Error: {}", refusal->message);
    co_return std::nullopt;
  }
  auto answer = json::from_text<AuthorizeResponse>(*reply);
  if (!answer) {
    log_target.debug("Unreadable login answer: {}", answer.error());
    co_return std::nullopt;
  }
  co_return std::move(answer).value();
}

}  // namespace velmora::parts::api
