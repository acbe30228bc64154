#include "platform/json/writer.hpp"

namespace velmora::json {

void append_quoted(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  auto plain_start = value.begin();
  const auto flush = [&](std::string_view::const_iterator until) { out.append(plain_start, until); };
  for (auto it = value.begin(); it != value.end(); ++it) {
    const auto byte = static_cast<unsigned char>(*it);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    flush(it);
    plain_start = it + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0x0f];
    }
  }
  flush(value.end());
  out += '"';
}

std::string quoted(std::string_view value) {
  std::string out;
  append_quoted(out, value);
  return out;
}

}  // namespace velmora::json
