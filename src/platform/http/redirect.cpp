/*
 * Resolves a Location against the request's own address with Boost.URL, drops its fragment and
 * checks its scheme before changing headers and method. redirected takes the request by value and
 * returns the changed copy; same_origin and drop_headers serve only it.
 */
#include "platform/http/redirect.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velmora::http {

namespace {

namespace urls = boost::urls;

constexpr unsigned SEE_OTHER = 303;
constexpr std::array<unsigned, 5> REDIRECTS{301, 302, SEE_OTHER, 307, 308};

// What a request says only to the origin it was addressed to.
constexpr std::array<std::string_view, 4> ORIGIN_HEADERS{"Host", "Authorization", "Proxy-Authorization", "Cookie"};
// What describes a body that a 303 leaves behind.
constexpr std::array<std::string_view, 3> BODY_HEADERS{"Content-Type", "Content-Length", "Content-Encoding"};

using urls::grammar::ci_is_equal;

// Equal when scheme, encoded host (ignoring case) and port string all match; a written ":80" and
// no port give different port strings.
bool same_origin(const urls::url_view_base& a, const urls::url_view_base& b) {
  return a.scheme_id() == b.scheme_id() && ci_is_equal(a.encoded_host(), b.encoded_host()) && a.port() == b.port();
}

template <std::size_t N>
void drop_headers(Headers& headers, const std::array<std::string_view, N>& names) {
  // Removes each header whose name matches any listed name, ignoring case.
  std::erase_if(headers, [&](const Header& header) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return ci_is_equal(header.name, name); });
  });
}

}  // namespace

bool is_redirect(unsigned status) { return std::find(REDIRECTS.begin(), REDIRECTS.end(), status) != REDIRECTS.end(); }

Result<Request, Error> redirected(Request request, unsigned status, std::string_view location) {
  auto unusable = [&](std::string_view why) {
    return unexpected(Error{ErrorKind::redirect, fmt::format("{} redirected to an unusable address '{}': {}",
                                                              request.url, location, why)});
  };
  // The request's own URL must be absolute to serve as the base; a failure here is reported as an
  // unusable address too.
  auto base = urls::parse_absolute_uri(request.url);
  if (!base) return unusable(base.error().message());
  auto reference = urls::parse_uri_reference(location);
  if (!reference) return unusable(reference.error().message());
  urls::url next;
  if (auto resolved = urls::resolve(*base, *reference, next); !resolved) return unusable(resolved.error().message());
  next.remove_fragment();

  const auto scheme = next.scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) return unusable("not an http or https address");
  // Checked after resolving, so only a location that names http itself can trip this.
  if (base->scheme_id() == urls::scheme::https && scheme == urls::scheme::http) {
    return unexpected(Error{ErrorKind::redirect, fmt::format("redirect from {} to {} refused: it would leave HTTPS",
                                                              request.url, next.buffer())});
  }
  if (!same_origin(*base, next)) drop_headers(request.headers, ORIGIN_HEADERS);
  // A 303 answering a HEAD leaves method, body and body headers as they were.
  if (status == SEE_OTHER && !ci_is_equal(request.method, "HEAD")) {
    request.method = "GET";
    request.body.reset();
    drop_headers(request.headers, BODY_HEADERS);
  }
  request.url = std::string(next.buffer());
  return request;
}

}  // namespace velmora::http
