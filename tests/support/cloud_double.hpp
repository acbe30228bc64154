#pragma once
// The cloud REST API as tests meet it: an HTTPS double on loopback with a certificate of the shared test
// authority (trusted through "SSL_CERT_FILE"). Each cloud call is one route; helpers below answer the calls
// whose replies have a fixed shape, and `route` answers anything else.

#include <memory>
#include <string>

#include "support/http_double.hpp"

namespace velmora::testing {

inline constexpr const char* CLOUD_LOGIN_PATH = "/agent/authenticate";

struct LoginGrant {
  std::string channel = "persistent://corvane/agents/cc-agent-1";
  std::string token = "cc-token";
  std::string consumer_token = "tunnel-consumer-token";
  std::string producer_token = "tunnel-producer-token";
};

// The body of a successful login reply.
std::string login_reply_body(const LoginGrant& grant);

class CloudDouble : public HttpDouble {
 public:
  // On a free port.
  CloudDouble();
  // On the port of the cloud API address built into the agent, for end-to-end tests.
  static std::unique_ptr<CloudDouble> at_built_in_address();

  // POST "/agent/authenticate" answers 200 with `grant`.
  void grant_login(const LoginGrant& grant = {});
  // POST "/agent/authenticate" answers with `reply`.
  void answer_login(Reply reply);
  std::vector<RecordedRequest> login_requests() const;

 private:
  explicit CloudDouble(std::uint16_t port);
};

// The port of an "https://host:port" address (443 without one).
std::uint16_t port_of(const std::string& base_url);

}  // namespace velmora::testing
