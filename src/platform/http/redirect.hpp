#pragma once
// The next request of a redirect chain, as the HTTP client follows it when a request asks for that.

#include <string_view>

#include "platform/http/client.hpp"
#include "platform/result.hpp"

namespace velmora::http {

// 301, 302, 303, 307 and 308: the answers that send the client on to their Location.
bool is_redirect(unsigned status);

// `request` sent on to `location` (relative to the request's address or absolute) after a `status` redirect.
// A 303 becomes a GET without body (a HEAD stays a HEAD); the others keep method and body. Leaving the origin
// drops the credentials and the Host meant for it. Refused (ErrorKind::redirect): an unusable location, a scheme
// other than http and https, and any step from https to http.
Result<Request, Error> redirected(Request request, unsigned status, std::string_view location);

}  // namespace velmora::http
