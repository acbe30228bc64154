/*
 * Turns an absolute http or https URL into what the client connects to and writes: bracket-free
 * host, port defaulted by scheme, Host value and origin-form target. build_request then checks the
 * method and headers and builds a Beast HTTP/1.1 message from that Target's path and Host value.
 */
#include "platform/http/request.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/text.hpp"

namespace velmora::http {

namespace bhttp = boost::beast::http;

std::string Target::origin() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port); }

Result<Target, Error> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid URL {}: {}", url, parsed.error().message())});
  const auto& u = *parsed;
  Target out;
  auto scheme = u.scheme_id();
  if (scheme == boost::urls::scheme::https) {
    out.tls = true;
  } else if (scheme != boost::urls::scheme::http) {
    return unexpected(Error{ErrorKind::invalid_request, fmt::format("unsupported URL scheme in {}", url)});
  }
  if (u.host_type() == boost::urls::host_type::ipv6) {
    out.host = u.host_ipv6_address().to_string();
  } else {
    out.host = u.host();
  }
  if (out.host.empty()) return unexpected(Error{ErrorKind::invalid_request, fmt::format("URL without host: {}", url)});
  std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = u.has_port() && !u.port().empty() ? u.port_number() : default_port;
  if (u.has_port() && !u.port().empty() && out.port == 0)
    return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid port in URL {}", url)});
  out.host_header = std::string(u.encoded_host_and_port());
  if (u.has_port() && out.port == default_port) out.host_header = std::string(u.encoded_host());
  out.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) out.path += "?" + std::string(u.encoded_query());
  return out;
}

Result<bhttp::request<bhttp::string_body>, Error> build_request(const Request& request, const Target& target) {
  if (!text::is_token(request.method))
    return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid HTTP method '{}'", request.method)});
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(target.path);
  bool has_host = false;
  // Every header is checked before any is inserted, so one bad header refuses the whole request.
  for (const auto& header : request.headers) {
    if (!text::is_token(header.name))
      return unexpected(Error{ErrorKind::invalid_request, fmt::format("invalid header name '{}'", header.name)});
    if (!text::is_field_value(header.value))
      return unexpected(
          Error{ErrorKind::invalid_request, fmt::format("invalid value for header {}", header.name)});
    has_host = has_host || text::iequals(header.name, "host");
  }
  // A Host the request names goes in unchanged through the loop below.
  if (!has_host) out.insert(bhttp::field::host, target.host_header);
  for (const auto& header : request.headers) out.insert(header.name, header.value);
  if (request.body) out.body() = *request.body;
  out.prepare_payload();
  return out;
}

}  // namespace velmora::http
