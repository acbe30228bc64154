#include "parts/skelmar/request_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.hpp"

namespace velmora::parts::skelmar {

namespace {

// The target address goes into the request line, where a blank ends it: visible ASCII only (anything else has
// to arrive percent-encoded).
bool is_address(std::string_view text) { return std::ranges::all_of(text, text::is_visible_ascii); }

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (text::is_printable_ascii(c) && c != '\\') {
      out += c;
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

std::optional<std::string> unsendable(const http::Request& request) {
  if (!text::is_token(request.method)) return fmt::format("invalid HTTP method '{}'", shown(request.method));
  if (!is_address(request.url)) return fmt::format("invalid target address {}", shown(request.url));
  for (const auto& header : request.headers) {
    if (!text::is_token(header.name)) return fmt::format("invalid header name '{}'", shown(header.name));
    if (!text::is_field_value(header.value)) return fmt::format("invalid value for header {}", header.name);
  }
  // HTTP gives a TRACE no body, and the HTTP layer refuses to frame one.
  if (request.method == "TRACE" && request.body && !request.body->empty()) {
    return std::string("a TRACE request cannot carry a body");
  }
  return std::nullopt;
}

}  // namespace velmora::parts::skelmar
