#pragma once
// The local web server: the launcher page built into the program, the app list ("/apps") and the cloud
// connection state ("/state"), over HTTP/1.1 and HTTP/2 over cleartext on one port. It has no authentication:
// whoever reaches the port may read all three.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "parts/cc/cc_global.hpp"
#include "platform/http/server.hpp"

namespace velmora::web_server {

inline constexpr std::string_view LISTEN_ADDRESS = "0.0.0.0";

struct WebServerOptions {
  http::ServerLimits limits;
  // Called with the bound port once the server listens (for a server on port 0).
  std::function<void(std::uint16_t)> on_listening;
};

class WebServer {
 public:
  WebServer(std::string address, std::uint16_t port, parts::cc::cc_global::SharedConnectionMode mode,
            WebServerOptions options = {});

  // Binds and serves until serving fails, then logs "Web server error: {}" and returns. A failed bind is
  // reported on standard error ("error binding to {}: {}") and returns at once. Never retried.
  static boost::asio::awaitable<void> start(std::shared_ptr<const WebServer> server);

  // The answer to one request; only the path of its target counts. Never fails.
  static boost::asio::awaitable<http::ServerResponse> handle_request(http::ServerRequest request,
                                                                     parts::cc::cc_global::SharedConnectionMode mode);

 private:
  std::string address_;
  std::uint16_t port_;
  parts::cc::cc_global::SharedConnectionMode mode_;
  WebServerOptions options_;
};

}  // namespace velmora::web_server
