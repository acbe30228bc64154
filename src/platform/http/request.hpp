#pragma once
// A request's address read into what the client connects to, and the request checked and built as the message it
// writes. Internal to the HTTP client.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/result.hpp"

namespace velmora::http {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string path;  // origin-form request target
  std::string origin() const;
};

// An "http" or "https" address with a host; anything else is ErrorKind::invalid_request.
Result<Target, Error> parse_target(std::string_view url);

// The message for `request` to `target`, "Host" added unless the request names one. A method that is not a
// token, a header name that is not one and a value with a line break or another control byte are refused.
Result<boost::beast::http::request<boost::beast::http::string_body>, Error> build_request(const Request& request,
                                                                                         const Target& target);

}  // namespace velmora::http
