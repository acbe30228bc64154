/*
 * Finds a header by name, ignoring case: the first match's value, or nothing when none matches.
 */
#include "platform/http/client.hpp"
#include "platform/text.hpp"

namespace velmora::http {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers)
    if (text::iequals(header.name, name)) return header.value;
  return std::nullopt;
}

}  // namespace velmora::http
