/*
 * Supports the cloud API double for tests. It serializes a LoginGrant into the login reply body
 * and reads the port from a base URL. Its constructor builds an HTTPS double that uses the shared
 * authority's loopback certificate. The login route is served through the inherited route(), and
 * the login requests are picked out of everything the double recorded.
 */
#include "support/cloud_double.hpp"

#include <nlohmann/json.hpp>

#include "build_config.hpp"

namespace velmora::testing {

std::string login_reply_body(const LoginGrant& grant) {
  // ordered_json keeps the keys in the order they are written here.
  nlohmann::ordered_json body = {
      {"commandAndControlChannel", {{"channel", grant.channel}, {"token", grant.token}}},
      {"skelmarTunnel", {{"consumerToken", grant.consumer_token}, {"producerToken", grant.producer_token}}},
  };
  return body.dump();
}

std::uint16_t port_of(const std::string& base_url) {
  auto colon = base_url.rfind(':');
  if (colon == std::string::npos || base_url.find("://") == colon) return 443;
  return static_cast<std::uint16_t>(std::stoi(base_url.substr(colon + 1)));
}

CloudDouble::CloudDouble() : CloudDouble(0) {}

CloudDouble::CloudDouble(std::uint16_t port)
    : HttpDouble(HttpDoubleOptions{.tls = TestCa::shared().loopback(), .port = port}) {}

std::unique_ptr<CloudDouble> CloudDouble::at_built_in_address() {
  // new is used instead of make_unique because the constructor is private and make_unique cannot
  // reach it.
  return std::unique_ptr<CloudDouble>(new CloudDouble(port_of(build_config::cloud_api_base)));
}

void CloudDouble::grant_login(const LoginGrant& grant) {
  answer_login(Reply::with(200, login_reply_body(grant), {{"Content-Type", "application/json"}}));
}

void CloudDouble::answer_login(Reply reply) { route("POST", CLOUD_LOGIN_PATH, std::move(reply)); }

std::vector<RecordedRequest> CloudDouble::login_requests() const {
  std::vector<RecordedRequest> out;
  // Matches the path exactly, with any method, and keeps the requests in recorded order.
  for (auto& request : requests())
    if (request.path == CLOUD_LOGIN_PATH) out.push_back(request);
  return out;
}

}  // namespace velmora::testing
