// The Docker client's plain requests: a JSON answer read whole.
#include "platform/docker/client.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/async/run_on.hpp"
#include "platform/docker/answer.hpp"
#include "platform/docker/exchange.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/targets.hpp"

namespace velmora::docker {

namespace asio = boost::asio;
using detail::encode;
using detail::is_success;
using detail::parse_json;
using nlohmann::json;

namespace {

constexpr logging::Target log_target{logging::DOCKER_CLIENT_TARGET};

using Strand = asio::strand<asio::any_io_executor>;

// The exchange's stream runs its time limit on its executor; every operation on it is started from the same
// strand, so that the limit's close never races a read or write on another worker thread.
asio::awaitable<Result<json, Error>> request_on(Strand strand, Endpoint endpoint, detail::Request request,
                                                std::chrono::steady_clock::duration answer_limit) {
  // Connecting, sending and reading the answer head must all finish within answer_limit; any
  // failure is passed through as is.
  auto exchange = co_await detail::Exchange::start(strand, endpoint, std::move(request), answer_limit);
  if (!exchange) co_return unexpected(std::move(exchange).error());
  // The body is read whole. Once the head has arrived, the exchange's expiry is cleared, so this
  // read has no time limit.
  auto text = co_await (*exchange)->read_all();
  if (!text) co_return unexpected(std::move(text).error());
  const unsigned status = (*exchange)->status();
  log_target.debug("answer {} with {} bytes", status, text->size());
  // A failure status becomes Kind::status, carrying the body's "message" member or else the body
  // itself.
  if (!is_success(status)) co_return unexpected(detail::status_error(status, *text));
  // An empty or whitespace-only body yields null JSON rather than a parse error.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) co_return json();
  co_return parse_json(*text);
}

}  // namespace

// For example, path "/images/create" with query {fromImage: "a b", tag: "1"} becomes
// "/images/create?fromImage=a%20b&tag=1". An empty query leaves the path unchanged, and the path
// itself is never encoded.
std::string request_target(std::string_view path, const Query& query) {
  std::string target(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    target += encode(name);
    target += '=';
    target += encode(value);
    separator = '&';
  }
  return target;
}

Client::Client(Endpoint endpoint, std::chrono::steady_clock::duration answer_limit,
               std::chrono::steady_clock::duration pull_stall_limit)
    : endpoint_(std::move(endpoint)), answer_limit_(answer_limit), pull_stall_limit_(pull_stall_limit) {}

// A DOCKER_HOST that cannot be read becomes a Kind::endpoint error; the client then uses the
// default answer and pull stall limits.
Result<Client, Error> Client::from_local_defaults() {
  auto endpoint = endpoint_from_environment();
  if (!endpoint) return unexpected(Error{Error::Kind::endpoint, 0, std::move(endpoint).error()});
  return Client(std::move(*endpoint));
}

asio::awaitable<Result<json, Error>> Client::request(std::string method, std::string path, Query query,
                                                     std::optional<std::string> body, Headers headers) const {
  // g++ 12 coroutine rule: see src/platform/README.md
  detail::Request request{std::move(method), request_target(path, query), std::move(headers), std::move(body)};
  // Each request gets a fresh strand over the caller's executor, so concurrent requests do not
  // queue behind one another. All of this request's operations run on that one strand, as
  // request_on requires.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = request_on(strand, endpoint_, std::move(request), answer_limit_);
  co_return co_await async::run_on(strand, std::move(work));
}

asio::awaitable<Result<json, Error>> Client::inspect_container(std::string name) const {
  // The name is percent-encoded so that a '/' or '?' in it cannot change the request path.
  co_return co_await request("GET", fmt::format("/containers/{}/json", encode(name)));
}

}  // namespace velmora::docker
