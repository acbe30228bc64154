#pragma once
// Web addresses as browsers and the WHATWG URL Standard read them: "parse this text as a URL" and "append
// form-encoded query pairs". Boost.URL is strict RFC 3986 and encodes other characters than the Standard
// does, so the text of an address formed from outside values (a broker channel) is read here.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace velmora::url {

// Reads `text` as an absolute URL of a special scheme (ws, wss, http, https) and gives its serialisation:
// surrounding blanks and control characters are dropped and tabs and line breaks removed; in the path "\" is
// a "/", "." and ".." segments (also written "%2e") are resolved, "?" starts the query and "#" the fragment;
// each part is percent-encoded with the Standard's set for it ("%" stays as it is). The scheme is written in
// lower case; the authority (host and port) must be a valid RFC 3986 authority and is taken as written.
// The error is a text for the log.
Result<std::string, std::string> parse_web(std::string_view text);

// `url` (a serialisation from parse_web) with the pairs appended to its query, joined by "&" and each
// form-encoded (a blank as "+", every byte but letters, digits and "*-._" as %XX); a fragment stays last.
using QueryPair = std::pair<std::string_view, std::string_view>;
std::string append_query_pairs(std::string url, std::span<const QueryPair> pairs);

}  // namespace velmora::url
