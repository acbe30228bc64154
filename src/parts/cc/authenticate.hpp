#pragma once
// The login of the online check and of the command-and-control link: only the link's credentials are kept.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace velmora::parts::cc::cc_handler {

struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// Logs in on a new AgentApi (configuration read afresh); nothing when the login failed. Logs nothing itself.
boost::asio::awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud();

}  // namespace velmora::parts::cc::cc_handler
