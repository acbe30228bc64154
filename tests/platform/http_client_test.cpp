/*
 * These tests drive the HTTP client against in-process test servers and peers. They cover how
 * requests are sent and refused, connection reuse and its limits, redirects, body limits and
 * streaming, timeouts and TLS trust. Every request runs through run_on on a fixture-owned pool
 * reached via the global current_pool, which the fixture sets on construction and clears after
 * joining. The fixture keeps the test authority trusted for its whole life, and it drops the
 * shared client's idle connections before joining the pool they live on.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "support/blocking_work_pool.hpp"
#include "support/http_double.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_peer.hpp"
#include "support/slow_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::http {
namespace {

using testing::HttpDouble;
using testing::HttpDoubleOptions;
using testing::Reply;
using testing::run_on;
using testing::TestCa;

// The run time of a test; it outlives the test's clients, whose idle connections live on it.
boost::asio::thread_pool* current_pool = nullptr;
// Valid only while an HttpClient fixture exists, since only the fixture sets current_pool.
boost::asio::thread_pool& test_pool() { return *current_pool; }

// Blocks the test thread until the client's coroutine completes on the test pool.
Result<Response, Error> send(Client& client, Request request) {
  return run_on(test_pool(), client.send(std::move(request)));
}

// Sets only the URL; every other field keeps the Request default.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

class HttpClient : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  HttpClient() { current_pool = &pool; }
  ~HttpClient() override {
    // Replacing the client first ends its idle connections, which live on the pool; only then is
    // the pool joined, and current_pool is cleared last.
    client = Client();
    pool.join();
    current_pool = nullptr;
  }
  testing::BlockingWorkPool pool{2};
  Client client;
};

TEST_F(HttpClient, SendsTheRequestAsGivenAndReadsTheWholeResponse) {
  HttpDouble server;
  // Two Set-Cookie headers with another header between them check that repeated headers are all
  // kept, in order.
  server.route("POST", "/items", Reply::with(201, "made", {{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"Set-Cookie", "b=2"}}));
  Request request;
  request.method = "POST";
  request.url = server.base_url() + "/items?x=1";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = R"({"a":1})";
  auto response = send(client, request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->body, "made");
  Headers cookies;
  for (const auto& h : response->headers)
    if (h.name == "Set-Cookie") cookies.push_back(h);
  EXPECT_EQ(cookies, (Headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  // The lookup ignores case: "x-other" finds "X-Other".
  EXPECT_EQ(response->header("x-other"), "x");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/items?x=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  // The client adds Host with the port, ahead of the caller's headers.
  EXPECT_EQ(seen[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_GE(seen[0].headers.size(), 3u);
  // The caller's headers follow in the order given; the size check guards the indexing.
  EXPECT_EQ(seen[0].headers[1].first, "Content-Type");
  EXPECT_EQ(seen[0].headers[2].first, "Accept");
}

TEST_F(HttpClient, ReadsChunkedBodiesAndHonoursHeadAndOtherMethods) {
  HttpDouble server;
  std::string big(200000, 'z');
  server.route("GET", "/chunked", Reply::with(200, big).chunked_body());
  // The HEAD route carries a body, but the client must read none, while Content-Length still
  // reports its size.
  server.route("HEAD", "/chunked", Reply::with(200, big));
  server.route("PROPFIND", "/dav", Reply::with(207, "ok"));
  auto chunked = send(client, get(server.base_url() + "/chunked"));
  ASSERT_TRUE(chunked) << chunked.error().message;
  EXPECT_EQ(chunked->body, big);
  EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");

  Request head = get(server.base_url() + "/chunked");
  head.method = "HEAD";
  auto headed = send(client, head);
  ASSERT_TRUE(headed) << headed.error().message;
  EXPECT_TRUE(headed->body.empty());
  EXPECT_EQ(headed->header("Content-Length"), std::to_string(big.size()));

  Request dav = get(server.base_url() + "/dav");
  dav.method = "PROPFIND";
  // A method outside the common set is sent as given.
  auto answered = send(client, dav);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 207u);
}

TEST_F(HttpClient, RefusesUnusableRequestsBeforeSendingAnything) {
  HttpDouble server;
  Request bad_method = get(server.base_url() + "/");
  bad_method.method = "GET X";
  Request empty_method = get(server.base_url() + "/");
  empty_method.method = "";
  Request injected = get(server.base_url() + "/");
  injected.headers = {{"X-Test", "a\r\nEvil: 1"}};
  Request bad_name = get(server.base_url() + "/");
  bad_name.headers = {{"Bad Name", "v"}};
  // The cases are a method with a space, an empty method, CR LF in a header value, a space in a
  // header name, text that is no URL, and an ftp address.
  for (const auto& request : {bad_method, empty_method, injected, bad_name, get("not a url"), get("ftp://127.0.0.1/")}) {
    SCOPED_TRACE(request.method + " " + request.url);
    auto response = send(client, request);
    EXPECT_FALSE(response) << request.method << " " << request.url;
    if (response) continue;
    EXPECT_EQ(response.error().kind, ErrorKind::invalid_request) << response.error().message;
  }
  // The server saw nothing: refusal happens before any connection is used.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, ReusesConnectionsToTheSameOrigin) {
  HttpDouble server;
  server.route("GET", "/a", Reply::with(200, "a"));
  server.route("GET", "/bye", Reply::with(200, "bye").then_close());
  // Three sequential requests share one connection.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(client, get(server.base_url() + "/a")));
  EXPECT_EQ(server.connections_accepted(), 1u);
  // then_close makes the server close after this reply, so the next request needs a second
  // connection.
  ASSERT_TRUE(send(client, get(server.base_url() + "/bye")));
  ASSERT_TRUE(send(client, get(server.base_url() + "/a")));
  EXPECT_EQ(server.connections_accepted(), 2u);
  // Another client shares nothing.
  Client other;
  // A separate client keeps its own connections, so it opens a third.
  ASSERT_TRUE(send(other, get(server.base_url() + "/a")));
  EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(HttpClient, SendsARequestAgainOnlyWhenNoneOfItReachedTheDeadConnection) {
  const struct {
    const char* name;
    Reply first;    // the answer to the first request, which leaves the connection in the pool
    Reply later;    // the answer to every later request
    bool wait_for_close;  // let the peer's close arrive before the second request
    bool second_ok;
    std::size_t requests;
    std::size_t connections;
  } cases[] = {
      // The peer may have acted on it: a POST must never run twice.
      {"the peer read the second request and closed without answering", Reply::with(200, "one"), Reply::dropped(),
       false, false, 2, 1},
      {"the peer closed the idle connection before the second request", Reply::with(200, "one").then_hang_up(),
       Reply::with(200, "two"), true, true, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpDouble server;
    std::atomic<int> seen = 0;
    // The first request gets c.first and every later one gets c.later; the atomic counter serves
    // whichever server thread answers.
    server.route("POST", "/charge", [&](const testing::RecordedRequest&) { return seen++ == 0 ? c.first : c.later; });
    Client fresh;
    Request request = get(server.base_url() + "/charge");
    request.method = "POST";
    request.body = "amount=5";
    request.timeout = std::chrono::seconds(10);
    auto first = send(fresh, request);
    EXPECT_TRUE(first) << first.error().message;
    if (!first) continue;
    // Waiting for the close lets the client see the connection is dead before it sends again.
    if (c.wait_for_close) {
      const bool closed = server.wait_for_closed_connections(1);
      EXPECT_TRUE(closed);
      if (!closed) continue;
    }
    auto second = send(fresh, request);
    // In the first case the request was written and the peer dropped it, so it is not sent again
    // and fails with io: 2 requests, 1 connection. In the second the idle connection was closed
    // first, so the request is sent on a new one: 2 connections.
    EXPECT_EQ(bool(second), c.second_ok);
    if (!second) {
      EXPECT_EQ(second.error().kind, ErrorKind::io) << second.error().message;
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(server.connections_accepted(), c.connections);
  }
}

TEST_F(HttpClient, ClosesConnectionsIdleBeyondTheirTimeInsteadOfReusingThem) {
  HttpDouble server;
  server.route("GET", "/a", Reply::with(200, "a"));
  // An idle time of zero makes every pooled connection already expired, so the second request must
  // open a fresh one.
  Client stale(ClientOptions{.idle_timeout = std::chrono::milliseconds(0)});
  ASSERT_TRUE(send(stale, get(server.base_url() + "/a")));
  ASSERT_TRUE(send(stale, get(server.base_url() + "/a")));
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_TRUE(server.wait_for_closed_connections(1)) << "the expired connection is closed, not left open";
}

// Opens `count` exchanges with `url` at once, then reads them all, which hands their connections back together.
void hold_and_release(Client& client, const std::string& url, std::size_t count) {
  // Opening every exchange before reading any forces each onto its own connection. Reading them
  // all then hands the connections back together.
  auto read = run_on(test_pool(), [&]() -> boost::asio::awaitable<Result<std::size_t, Error>> {
    std::vector<Exchange> held;
    for (std::size_t i = 0; i < count; ++i) {
      auto exchange = co_await client.open(get(url));
      if (!exchange) co_return unexpected(exchange.error());
      held.push_back(std::move(exchange).value());
    }
    for (auto& exchange : held) {
      auto body = co_await exchange.read_body();
      if (!body) co_return unexpected(body.error());
    }
    co_return held.size();
  }());
  // An ASSERT inside a void helper ends only the helper, not the test.
  ASSERT_TRUE(read) << read.error().message;
}

TEST_F(HttpClient, BoundsTheIdleConnectionsPerOriginAndInAll) {
  constexpr std::size_t per_origin = 8;
  constexpr std::size_t in_all = 32;
  constexpr std::size_t held = 10;
  std::vector<std::unique_ptr<HttpDouble>> servers;
  // in_all / per_origin + 1 gives 5 servers: one more origin than 32 idle slots can hold at 8
  // each.
  for (std::size_t i = 0; i < in_all / per_origin + 1; ++i) {
    servers.push_back(std::make_unique<HttpDouble>());
    servers.back()->route("GET", "/a", Reply::with(200, "a"));
  }
  // Ten connections come back to one origin; only 8 stay idle and the other 2 are closed.
  hold_and_release(client, servers[0]->base_url() + "/a", held);
  EXPECT_EQ(client.idle_connections(), per_origin);
  EXPECT_TRUE(servers[0]->wait_for_closed_connections(held - per_origin));
  // Origins 1 to 4 each offer 8 more idle connections, which makes 40 against the bound of 32, so
  // origin 0's 8 are evicted as the oldest.
  for (std::size_t i = 1; i < servers.size(); ++i) hold_and_release(client, servers[i]->base_url() + "/a", held);
  EXPECT_EQ(client.idle_connections(), in_all);
  // The oldest made room: all of the first origin's are closed, the last origin's are still reused.
  EXPECT_TRUE(servers[0]->wait_for_closed_connections(held));
  ASSERT_TRUE(send(client, get(servers.back()->base_url() + "/a")));
  // Still 10 connections accepted: the last origin's request reused an idle one.
  EXPECT_EQ(servers.back()->connections_accepted(), held);
}

// Answers with what reached it: method, target, credentials and body.
Reply describe(const testing::RecordedRequest& request) {
  return Reply::with(200, request.method + " " + request.target + " auth=" + request.header("Authorization").value_or("-") +
                              " body=" + request.body);
}

TEST_F(HttpClient, FollowsRedirectsOnlyWhenAskedAndNeverFromHttpsToHttp) {
  HttpDouble server;
  HttpDouble other;
  HttpDouble downgraded;
  HttpDouble secure(HttpDoubleOptions{.tls = TestCa::shared().loopback()});
  const std::string base = server.base_url();
  auto moved = [](unsigned status, std::string location) { return Reply::with(status, "", {{"Location", location}}); };
  // The relative reference is resolved against /dir/start, giving /final?from=relative.
  server.route("GET", "/dir/start", moved(302, "../final?from=relative"));
  server.route("GET", "/absolute", moved(301, base + "/final"));
  // A chain /hop/6 to /hop/0: starting at /hop/5 takes five redirects and is within max_redirects
  // 5, while starting at /hop/6 takes six and fails.
  for (int hop = 1; hop <= 6; ++hop) server.route("GET", "/hop/" + std::to_string(hop), moved(307, "/hop/" + std::to_string(hop - 1)));
  server.route("GET", "/hop/0", Reply::with(200, "end of hops"));
  server.route("GET", "/see-other", moved(303, "/final"));
  server.route("POST", "/see-other", moved(303, "/final"));
  server.route("POST", "/keep", moved(307, "/echo"));
  server.route("POST", "/echo", describe);
  server.route("GET", "/final", describe);
  server.route("GET", "/away", moved(302, other.base_url() + "/final"));
  // A 302 without a Location is returned as it stands, body included.
  server.route("GET", "/no-location", Reply::with(302, "stay"));
  server.route("GET", "/ftp", moved(302, "ftp://127.0.0.1/file"));
  other.route("GET", "/final", describe);
  downgraded.route("GET", "/final", describe);
  secure.route("GET", "/down", moved(302, downgraded.base_url() + "/final"));

  const struct {
    const char* name;
    std::string method;
    std::string url;
    std::optional<std::string> body;
    Headers headers;
    unsigned max_redirects;
    unsigned status;  // 0: the request fails with ErrorKind::redirect
    std::string text;  // the body, or the error message
  } cases[] = {
      {"relative location", "GET", base + "/dir/start", {}, {}, 5, 200, "GET /final?from=relative auth=- body="},
      {"absolute location", "GET", base + "/absolute", {}, {}, 5, 200, "GET /final auth=- body="},
      {"five hops", "GET", base + "/hop/5", {}, {}, 5, 200, "end of hops"},
      {"six hops", "GET", base + "/hop/6", {}, {}, 5, 0, base + "/hop/6 redirected more than 5 times"},
      {"not asked to follow", "GET", base + "/absolute", {}, {}, 0, 301, ""},
      {"no location", "GET", base + "/no-location", {}, {}, 5, 302, "stay"},
      {"303 after a GET", "GET", base + "/see-other", {}, {}, 5, 200, "GET /final auth=- body="},
      {"303 after a POST", "POST", base + "/see-other", "x=1", {{"Content-Type", "text/plain"}}, 5, 200,
       "GET /final auth=- body="},
      {"307 keeps method and body", "POST", base + "/keep", "x=1", {}, 5, 200, "POST /echo auth=- body=x=1"},
      {"same origin keeps credentials", "GET", base + "/absolute", {}, {{"Authorization", "Bearer t"}}, 5, 200,
       "GET /final auth=Bearer t body="},
      {"another origin gets none", "GET", base + "/away", {}, {{"Authorization", "Bearer t"}}, 5, 200,
       "GET /final auth=- body="},
      {"https to http", "GET", secure.base_url() + "/down", {}, {}, 5, 0,
       "redirect from " + secure.base_url() + "/down to " + downgraded.base_url() + "/final refused: it would leave HTTPS"},
      {"neither http nor https", "GET", base + "/ftp", {}, {}, 5, 0,
       base + "/ftp redirected to an unusable address 'ftp://127.0.0.1/file': not an http or https address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.url);
    request.method = c.method;
    request.body = c.body;
    request.headers = c.headers;
    request.max_redirects = c.max_redirects;
    auto response = send(client, request);
    if (c.status == 0) {
      EXPECT_FALSE(response);
      if (response) continue;
      EXPECT_EQ(response.error().kind, ErrorKind::redirect);
      EXPECT_EQ(response.error().message, c.text);
    } else {
      EXPECT_TRUE(response) << response.error().message;
      if (!response) continue;
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, c.text);
    }
  }
  // The refused downgrade never reached the plain-HTTP server.
  EXPECT_TRUE(downgraded.requests().empty());
}

TEST_F(HttpClient, LimitsTheBodyAndStreamsItToFilesAndCallbacks) {
  HttpDouble server;
  std::string body(100000, 'b');
  server.route("GET", "/file", Reply::with(200, body));
  server.route("GET", "/chunked", Reply::with(200, body).chunked_body());
  for (const char* path : {"/file", "/chunked"}) {
    SCOPED_TRACE(path);
    Request limited = get(server.base_url() + path);
    // A limit of 1000 against a 100000-byte body fails for both Content-Length and chunked
    // framing.
    limited.body_limit = 1000;
    auto response = send(client, limited);
    EXPECT_FALSE(response) << path;
    if (response) continue;
    EXPECT_EQ(response.error().kind, ErrorKind::body_too_large) << path;
  }

  testing::TempDir dir;
  auto file = dir.path() / "bundle.zip";
  // read_body_to_file returns the number of bytes written, checked against the body size.
  auto written = run_on(test_pool(), [&]() -> boost::asio::awaitable<Result<std::uint64_t, Error>> {
    auto exchange = co_await client.open(get(server.base_url() + "/file"));
    if (!exchange) co_return unexpected(exchange.error());
    co_return co_await exchange->read_body_to_file(file);
  }());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, body.size());
  EXPECT_EQ(testing::read_file(file), body);

  auto refused = run_on(test_pool(), [&]() -> boost::asio::awaitable<Result<std::uint64_t, Error>> {
    auto exchange = co_await client.open(get(server.base_url() + "/chunked"));
    if (!exchange) co_return unexpected(exchange.error());
    // The callback's error text becomes a sink error, unchanged.
    co_return co_await exchange->read_body_to([](std::string_view) -> Result<void, std::string> {
      return unexpected(std::string("disk full"));
    });
  }());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::sink);
  EXPECT_EQ(refused.error().message, "disk full");
}

TEST_F(HttpClient, GivesUpWhenTheWholeRequestTakesTooLong) {
  HttpDouble server;
  server.set_never_answer(true);
  Request request = get(server.base_url() + "/slow");
  // The 200 ms bound covers the whole request, and the server recorded that the request arrived.
  request.timeout = std::chrono::milliseconds(200);
  auto response = send(client, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::timeout) << response.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, ARequestWithoutATimeOutFailsOnceNothingMovedForTheStallBound) {
  // A server that takes the request and never answers, and a TLS peer that never finishes its handshake.
  HttpDouble mute;
  mute.set_never_answer(true);
  testing::SilentPeer stuck_tls(testing::SilentPeer::Options{&TestCa::shared().loopback(), std::chrono::hours(1)});
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"no answer", mute.base_url() + "/report-status"},
      {"no TLS handshake", "https://127.0.0.1:" + std::to_string(stuck_tls.port()) + "/report-status"},
  };
  // No byte moving for 500 ms ends the request, with the bound named in the message.
  Client bounded(ClientOptions{.stall_timeout = std::chrono::milliseconds(500)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.url);
    request.method = "POST";
    request.body = "{}";
    // A hang fails the test (run_on gives up after 20 s) instead of passing it.
    auto response = run_on(test_pool(), bounded.send(request), std::chrono::seconds(20));
    EXPECT_FALSE(response);
    if (response) continue;
    EXPECT_EQ(response.error().kind, ErrorKind::timeout) << response.error().message;
    EXPECT_EQ(response.error().message, "request to " + c.url + " stalled: no byte moved for 500 ms");
  }
}

TEST_F(HttpClient, ABodyThatKeepsComingIsReadWholeHoweverLongItTakes) {
  // 6 MB at 1 MB/s: three times the stall bound in all, never without a byte for long (the bound leaves room for
  // a sanitizer on a loaded machine).
  HttpDouble server;
  const std::string body(6 * 1000 * 1000, 'b');
  server.route("GET", "/bundle.zip", Reply::with(200, body));
  testing::SlowRelay relay(server.port(), 0, 1000 * 1000);
  // 6 s in total is three times this 2 s bound, so the bound must apply to gaps between bytes, not
  // to the whole transfer.
  Client bounded(ClientOptions{.stall_timeout = std::chrono::milliseconds(2000)});
  auto response = send(bounded, get("http://127.0.0.1:" + std::to_string(relay.port()) + "/bundle.zip"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body.size(), body.size());
}

TEST_F(HttpClient, ReportsRefusedConnections) {
  std::uint16_t port;
  {
    HttpDouble gone;
    // The server is destroyed at the end of this block, so nothing listens on the port the request
    // uses.
    port = gone.port();
  }
  auto response = send(client, get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::connect) << response.error().message;
}

bool curl_accepts(const std::string& url) {
  // Runs curl against only the test authority's trust file; exit status 0 means it accepted the
  // server.
  auto done = testing::run_to_end("/usr/bin/curl", {"-sS", "-o", "/dev/null", "--cacert", TestCa::shared().trust_file().string(), url}, {});
  return done.status == 0;
}

TEST_F(HttpClient, TrustsOnlyCertificatesTheStoreVouchesForAndThatNameTheHost) {
  const auto& ca = TestCa::shared();
  HttpDouble trusted(HttpDoubleOptions{.tls = ca.loopback()});
  HttpDouble stranger(HttpDoubleOptions{.tls = ca.untrusted("stranger")});
  HttpDouble misnamed(HttpDoubleOptions{.tls = ca.issue("misnamed", {"other.example"})});
  for (auto* server : {&trusted, &stranger, &misnamed}) server->route("GET", "/", Reply::with(200, "hello"));

  auto ok = send(client, get(trusted.base_url() + "/"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hello");
  // The certificate also holds for the name localhost, not only for the loopback address.
  auto by_name = send(client, get("https://localhost:" + std::to_string(trusted.port()) + "/"));
  ASSERT_TRUE(by_name) << by_name.error().message;

  for (auto* server : {&stranger, &misnamed}) {
    SCOPED_TRACE(server->base_url());
    auto refused = send(client, get(server->base_url() + "/"));
    EXPECT_FALSE(refused);
    if (refused) continue;
    EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
    // A refused handshake means no request ever reached the server.
    EXPECT_TRUE(server->requests().empty());
  }
  // curl with the same trust store agrees on all three.
  EXPECT_TRUE(curl_accepts(trusted.base_url() + "/"));
  EXPECT_FALSE(curl_accepts(stranger.base_url() + "/"));
  EXPECT_FALSE(curl_accepts(misnamed.base_url() + "/"));

  // Without the authority in the trust store the test authority's certificates are refused too.
  const testing::ScopedEnv no_trust("SSL_CERT_FILE", std::nullopt);
  // A fresh client, so no connection made under the earlier trust is reused.
  Client fresh;
  auto untrusted = send(fresh, get(trusted.base_url() + "/"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::tls);
}

TEST(HttpStatus, HasTheCanonicalReasonPhrases) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(200), "200 OK");
  // A code without a known phrase gets a fixed placeholder after its number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace velmora::http
