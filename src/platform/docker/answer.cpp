/*
 * Shared helpers for reading the Engine's answers. They test the success status, percent-encode
 * names, and turn unreadable JSON into a Kind::decode Error instead of letting the parser's
 * exception escape.
 */
#include "platform/docker/answer.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json/nesting.hpp"

namespace velmora::docker::detail {

using nlohmann::json;

// 304 counts as a success alongside the 2xx range.
bool is_success(unsigned status) { return (status >= 200 && status <= 299) || status == 304; }

std::string encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

Error decode_error(std::string message) { return {Error::Kind::decode, 0, std::move(message)}; }

Result<json, Error> parse_json(const std::string& text) {
  // The nesting depth is checked on the raw text, so overly deep JSON is refused before it reaches
  // the parser.
  if (!velmora::json::nesting_within(text)) {
    return unexpected(decode_error(fmt::format("Cannot read the Docker Engine's answer as JSON: nested deeper than {} levels",
                                               velmora::json::MAX_NESTING)));
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return unexpected(decode_error(fmt::format("Cannot read the Docker Engine's answer as JSON: {}", e.what())));
  }
}

}  // namespace velmora::docker::detail
