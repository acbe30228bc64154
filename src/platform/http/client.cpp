/*
 * Sends a request through the client's shared core and follows redirects by repeating single
 * exchanges under one deadline fixed before the first of them. Client forwards open and send to
 * that core, and send also reads the whole body, then joins it with the copied head into a
 * Response.
 */
#include "platform/http/client.hpp"

#include <fmt/format.h>

#include "platform/http/client_core.hpp"
#include "platform/http/redirect.hpp"

namespace velmora::http {

namespace asio = boost::asio;
using detail::Clock;

asio::awaitable<Result<Exchange, Error>> ClientCore::open(Request request) {
  std::optional<Clock::time_point> deadline;
  // Set once, so every redirect followed shares the one time-out; without one, no deadline.
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  const std::string first_url = request.url;
  for (unsigned followed = 0;; ++followed) {
    auto answer = co_await exchange(request, deadline);
    // A failure, redirects switched off or a non-redirect status ends the loop with the answer
    // itself.
    if (!answer || request.max_redirects == 0 || !is_redirect(answer->status())) co_return answer;
    auto location = answer->head().header("Location");
    if (!location) co_return answer;
    // `followed` counts redirects already taken: with max_redirects 2, a third redirect answer
    // arrives at followed 2 and fails.
    if (followed == request.max_redirects) {
      co_return unexpected(Error{ErrorKind::redirect, fmt::format("{} redirected more than {} times", first_url,
                                                                   request.max_redirects)});
    }
    auto next = redirected(std::move(request), answer->status(), *location);
    if (!next) co_return unexpected(std::move(next).error());
    detail::client_log.trace("following a redirect ({}) to {}", answer->status(), next->url);
    request = std::move(next).value();
    // The redirect's own body is not wanted: dropping the answer closes its connection.
  }
}

Client::Client() : Client(ClientOptions{}) {}
Client::Client(ClientOptions options) : core_(std::make_shared<ClientCore>(options)) {}
Client::~Client() = default;

asio::awaitable<Result<Exchange, Error>> Client::open(Request request) {
  // A local copy keeps the core alive until the coroutine finishes.
  auto core = core_;
  co_return co_await core->open(std::move(request));
}

std::size_t Client::idle_connections() const { return core_->idle_count(); }

asio::awaitable<Result<Response, Error>> Client::send(Request request) {
  auto core = core_;
  auto exchange = co_await core->open(std::move(request));
  if (!exchange) co_return unexpected(std::move(exchange).error());
  auto body = co_await exchange->read_body();
  if (!body) co_return unexpected(std::move(body).error());
  Response response;
  static_cast<ResponseHead&>(response) = exchange->head();
  response.body = std::move(body).value();
  co_return response;
}

}  // namespace velmora::http
