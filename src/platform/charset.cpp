/*
 * Turns an HTTP body into UTF-8 text. charset_of walks the Content-Type's parameters after each
 * semicolon and returns the first one named charset, with surrounding quotes removed. decode_body
 * converts through a Converter over iconv when that name is neither empty nor a UTF-8 spelling. It
 * falls back to utf8::lossy when no name is given or iconv cannot open it.
 */
#include "platform/charset.hpp"

#include <iconv.h>

#include <cerrno>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace velmora::charset {
namespace {

// U+FFFD in UTF-8, appended once for each byte that iconv refuses.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
// Output buffer size for one iconv call; longer output is collected over several passes of the
// loop.
constexpr std::size_t OUTPUT_STEP = 4096;
// Blanks around a media type parameter, its name and its value.
constexpr std::string_view PARAMETER_BLANKS = " \t";

bool is_utf8_name(std::string_view name) { return text::iequals(name, "utf-8") || text::iequals(name, "utf8"); }

class Converter {
 public:
  // iconv_open returns (iconv_t)-1 for a charset it does not know; valid() tests for that value,
  // and the destructor closes only a handle that opened.
  explicit Converter(const std::string& from) : handle_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (valid()) ::iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts in passes until all input is consumed, appending each pass's output. A full buffer
  // (E2BIG) just loops again, while a bad byte is skipped with one replacement. A final call with
  // no input then flushes whatever the converter still holds.
  std::string convert(std::string_view bytes) {
    std::string out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::string buffer(OUTPUT_STEP, '\0');
    while (in_left > 0) {
      char* produced = buffer.data();
      std::size_t room = buffer.size();
      const std::size_t rc = ::iconv(handle_, &in, &in_left, &produced, &room);
      // Output is kept before the error check, since iconv converts up to the failing byte before
      // it stops.
      out.append(buffer.data(), buffer.size() - room);
      if (rc != static_cast<std::size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      // An invalid or truncated sequence: one replacement for its first byte, then on from the next.
      out += REPLACEMENT;
      ++in;
      --in_left;
      ::iconv(handle_, nullptr, nullptr, nullptr, nullptr);
    }
    char* produced = buffer.data();
    std::size_t room = buffer.size();
    ::iconv(handle_, nullptr, nullptr, &produced, &room);
    out.append(buffer.data(), buffer.size() - room);
    return out;
  }

 private:
  iconv_t handle_;
};

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  auto rest = content_type;
  // For example, "text/html; charset=\"ISO-8859-1\"" leaves the parameter charset="ISO-8859-1",
  // whose name matches case-insensitively and whose value loses its quotes. A value without a
  // semicolon before it is never read.
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
    auto parameter = text::trim(rest.substr(0, rest.find(';')), PARAMETER_BLANKS);
    const auto equals = parameter.find('=');
    // A parameter without '=' is passed over, and the next semicolon is looked for.
    if (equals == std::string_view::npos) continue;
    if (!text::iequals(text::trim(parameter.substr(0, equals), PARAMETER_BLANKS), "charset")) continue;
    auto value = text::trim(parameter.substr(equals + 1), PARAMETER_BLANKS);
    // Quotes are stripped only when both ends have one; `""` yields an empty name, which
    // decode_body treats as none.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  const auto name = content_type ? charset_of(*content_type) : std::nullopt;
  // "utf-8" and "utf8" in any case skip iconv, so UTF-8 bodies take the same lossy path as unnamed
  // ones.
  if (name && !name->empty() && !is_utf8_name(*name)) {
    Converter converter(*name);
    if (converter.valid()) return converter.convert(body);
  }
  return utf8::lossy(body);
}

}  // namespace velmora::charset
