/*
 * Tests handle_forwarded_request. It sends one tunnelled request to a local HTTP service and puts
 * at most one response frame on a producer queue, while taking bytes from an async::ByteBudget.
 * run_handler drives a single call on a shared two-thread pool and captures stderr at debug level
 * to check log records. It then drains the queue and checks that the budget ends at zero. The
 * cases cover building the target address and method, header filtering, base64 bodies, redirects
 * passed back unfollowed, 400 and 502 answers, the frame size limit, and how responses and
 * requests wait for room in the budget. Burst starts several handlers on one queue and one budget,
 * so a test can play the frame writer and control when bytes come back.
 */
#include "parts/skelmar/forward.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parts/skelmar/tunnel.hpp"
#include "platform/async/byte_budget.hpp"
#include "platform/base64.hpp"
#include "platform/log/logger.hpp"
#include "support/captured_stderr.hpp"
#include "support/endless_stream.hpp"
#include "support/eventually.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"

namespace velmora::parts::skelmar {
namespace {

using testing::HttpDouble;
using testing::Reply;

// A function-local static is built on first use and lives until the program ends. Two threads let
// a handler and the test's own receive run at the same time.
boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool threads(2);
  return threads;
}

// Made after the run time, so that it is gone before it: its idle connections live on that run time.
const std::shared_ptr<http::Client>& shared_client() {
  // Calling pool() first makes the pool the earlier-built static, and statics are destroyed in
  // reverse order of construction.
  pool();
  static const auto client = std::make_shared<http::Client>();
  return client;
}

// The response a producer frame carries.
TunnelMessage::Response answer_in(const std::string& frame) {
  // The frame is JSON whose "payload" is base64 of a TunnelMessage and whose "context" must equal
  // that message's request id.
  const auto parsed = nlohmann::json::parse(frame);
  const auto payload = base64::decode(parsed.at("payload").get<std::string>());
  EXPECT_TRUE(payload);
  auto message = json::from_text<TunnelMessage>(*payload);
  EXPECT_TRUE(message) << message.error().text();
  // std::get throws if the message holds something other than a Response, which fails the calling
  // test.
  const auto& response = std::get<TunnelMessage::Response>(message->value);
  EXPECT_EQ(parsed.at("context").get<std::string>(), response.request_id);
  return response;
}

// Room for every answer of these tests at once, so that only the tests of the budget wait for it.
constexpr std::size_t ROOMY_BUDGET = 256U * 1024U * 1024U;

struct Forwarded {
  std::optional<TunnelMessage::Response> response;
  std::vector<std::string> log;  // the messages of the records written meanwhile
  std::size_t frame_size = 0;
  std::size_t most_held = 0;  // the most the handler took from its budget at once
  // rfind from position 0 can match only at the start, so this is a starts-with test.
  bool has(const std::string& prefix) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }
};

// Runs the handler to completion first and only then reads the queue. The frame therefore has to
// be queued without waiting for a reader, and the budget must be roomy enough for that.
Forwarded run_handler(ForwardedRequest request, std::chrono::milliseconds timeout = FORWARD_TIMEOUT,
                      bool receiver_gone = false, RequestHold hold = {}) {
  const auto& client = shared_client();
  // Debug level lets the forwarding and sending records reach the captured stderr. The level goes
  // back to info afterwards for the tests that follow.
  logging::set_up(logging::Level::debug);
  Forwarded out;
  auto [sender, receiver] = make_producer_queue();
  // The receiver is held in an optional so that receiver_gone can drop it before the handler
  // starts, leaving the handler a queue nobody reads.
  std::optional<ProducerQueueReceiver> held(std::move(receiver));
  if (receiver_gone) held.reset();
  async::ByteBudget budget(ROOMY_BUDGET);
  {
    testing::CapturedStderr captured;
    testing::run_on(pool(), handle_forwarded_request(std::move(request), client, std::move(sender), budget, timeout,
                                                     std::move(hold)));
    for (const auto& line : captured.lines()) out.log.push_back(testing::log_message(line));
  }
  logging::set_up(logging::Level::info);
  if (held) {
    // The sender was moved into the handler, which has finished, so this receive returns at once
    // with the frame or with nothing.
    auto frame = testing::run_on(pool(), held->receive());
    if (frame) {
      out.frame_size = frame->text.size();
      EXPECT_EQ(frame->held.bytes(), frame->text.size()) << "a queued frame holds its own length of the budget";
      out.response = answer_in(frame->text);
    }
    // Dropping the frame returns its bytes before the second receive. That receive must find the
    // queue closed and empty.
    frame.reset();
    EXPECT_FALSE(testing::run_on(pool(), held->receive()).has_value()) << "one frame per request";
  }
  out.most_held = budget.most_held();
  // Checked only after the frame is dropped, since a queued frame still holds its bytes.
  EXPECT_EQ(budget.held(), 0U) << "every byte goes back once the frame is gone";
  return out;
}

ForwardedRequest request_to(const std::string& forward_url, std::string path, std::string method = "GET") {
  // No headers and no body. The tests set these on the result when they need them.
  return ForwardedRequest{"rid-1", forward_url, std::move(method), std::move(path), {}, std::nullopt};
}

TEST(ForwardedRequest, BuildsTheTargetAddressAndMethod) {
  HttpDouble service;
  // The slashes at the end of forward_url are dropped and the path is appended as it is, with no
  // slash added: "/api/" + "v1" becomes "/apiv1". The method is upper-cased.
  const struct {
    std::string forward_url;
    std::string path;
    std::string method;
    std::string sent_target;
    std::string sent_method;
  } cases[] = {
      {service.base_url() + "///", "/a/b?q=1", "get", "/a/b?q=1", "GET"},
      {service.base_url() + "/api/", "v1", "Get", "/apiv1", "GET"},
      {service.base_url(), "/dav", "propfind", "/dav", "PROPFIND"},
      {service.base_url(), "/x", "delete", "/x", "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The double routes by path alone, so the query is cut off before the route is registered.
    service.route(c.sent_method, c.sent_target.substr(0, c.sent_target.find('?')), Reply::with(200, "ok"));
    const auto before = service.requests().size();
    auto forwarded = run_handler(request_to(c.forward_url, c.path, c.method));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, 200);
    EXPECT_EQ(service.requests().size(), before + 1);
    if (service.requests().size() != before + 1) continue;
    const auto sent = service.requests().back();
    EXPECT_EQ(sent.target, c.sent_target);
    EXPECT_EQ(sent.method, c.sent_method);
    // The record shows the method as given, not upper-cased, along with the full target URL.
    EXPECT_TRUE(forwarded.has("Skelmar tunnel: forwarding " + c.method + " " + service.base_url() + c.sent_target +
                              " (request_id=rid-1)"));
  }
}

TEST(ForwardedRequest, AnswersUnusableMethodsWith400WithoutARecord) {
  // An empty method, one containing a blank, or one ending in CR LF is not a usable method. Each
  // is answered 400 before anything is sent.
  for (const std::string method : {"", "GE T", "GET\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(method));
    // Nothing listens on this address, which is never reached: the 400 comes first.
    auto forwarded = run_handler(request_to("http://127.0.0.1:9", "/", method));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, 400);
    EXPECT_TRUE(forwarded.response->headers.empty());
    EXPECT_FALSE(forwarded.response->body);
    EXPECT_FALSE(forwarded.has("Skelmar tunnel: forward failed"));
    EXPECT_FALSE(forwarded.has("Skelmar tunnel: bad body"));
  }
}

TEST(ForwardedRequest, FiltersHopByHopHeadersAndDecodesTheBody) {
  HttpDouble service;
  service.route("POST", "/in", Reply::with(201, ""));
  const struct {
    std::optional<std::string> body;
    std::optional<std::string> sent_length;  // the client's own framing: a POST without body says 0
  } cases[] = {{base64::encode("hello"), "5"}, {"", "0"}, {std::nullopt, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("(no body)"));
    auto request = request_to(service.base_url(), "/in", "post");
    // Host, Connection, Keep-Alive and Transfer-Encoding must not pass through as given, whatever
    // their letter case. Ordinary headers such as X-Token and Authorization go through.
    request.headers = {{"Host", "elsewhere"},    {"CONNECTION", "close"},   {"keep-alive", "timeout=5"},
                       {"Transfer-Encoding", "chunked"}, {"X-Token", " a b "}, {"authorization", "Bearer t"}};
    request.body = c.body;
    auto forwarded = run_handler(std::move(request));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, 201);
    EXPECT_FALSE(forwarded.response->body) << "an empty body is null";
    const auto sent = service.requests().back();
    EXPECT_EQ(sent.body, c.body ? *base64::decode(*c.body) : "");
    EXPECT_EQ(sent.header("Content-Length"), c.sent_length);
    EXPECT_EQ(sent.header("X-Token"), "a b") << "the value is sent as given (the server trims its blanks)";
    EXPECT_EQ(sent.header("Authorization"), "Bearer t");
    EXPECT_NE(sent.header("Host"), "elsewhere");
    EXPECT_EQ(sent.header("Keep-Alive"), std::nullopt);
    EXPECT_EQ(sent.header("Transfer-Encoding"), std::nullopt);
    // The client may still send its own Connection header, just not the request's "close".
    EXPECT_NE(sent.header("Connection"), "close");
  }
}

TEST(ForwardedRequest, AnswersABadBodyWith400) {
  HttpDouble service;
  auto request = request_to(service.base_url(), "/in", "POST");
  // The trailing newline, byte 10 at offset 4, is not a base64 character, so the body is refused
  // and the service is never contacted.
  request.body = "aGk=\n";
  auto forwarded = run_handler(std::move(request));
  ASSERT_TRUE(forwarded.response);
  EXPECT_EQ(forwarded.response->status, 400);
  EXPECT_FALSE(forwarded.response->body);
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: bad body encoding for rid-1: Invalid byte 10, offset 4."));
  EXPECT_TRUE(service.requests().empty());
}

TEST(ForwardedRequest, KeepsTheLastOfRepeatedHeadersAndDropsNonAsciiValues) {
  HttpDouble service;
  // The response headers become one value per lower-cased name, and the last repeat wins. A value
  // with non-ASCII bytes is dropped, while a tab is kept.
  service.route("GET", "/c",
                Reply::with(200, "body",
                            {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Name", "caf\xc3\xa9"},
                             {"X-Tab", "a\tb"}, {"Content-Type", "text/plain"}}));
  auto forwarded = run_handler(request_to(service.base_url(), "/c"));
  ASSERT_TRUE(forwarded.response);
  const auto& headers = forwarded.response->headers;
  EXPECT_EQ(headers.at("set-cookie"), "b=2");
  EXPECT_EQ(headers.count("x-name"), 0U);
  EXPECT_EQ(headers.at("x-tab"), "a\tb");
  EXPECT_EQ(headers.at("content-type"), "text/plain");
  EXPECT_EQ(forwarded.response->body, base64::encode("body"));
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: response 200 for request_id=rid-1"));
  // Both records give the frame's length, so it is compared with the text size run_handler saw.
  const auto size = std::to_string(forwarded.frame_size);
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: sending response for rid-1 (" + size + " bytes)"));
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: response sent for rid-1 (" + size + " bytes)"));
}

TEST(ForwardedRequest, HandsRedirectsBackAsTheServiceSentThem) {
  HttpDouble service;
  service.route("GET", "/elsewhere", Reply::with(200, "followed"));
  service.route("POST", "/elsewhere", Reply::with(200, "followed"));
  // The 303 case is routed for POST and the others for GET. The handler never follows Location, so
  // exactly one request reaches the service each time.
  for (const unsigned status : {301U, 302U, 303U, 307U, 308U}) {
    SCOPED_TRACE(status);
    const std::string method = status == 303 ? "POST" : "GET";
    service.route(method, "/moved", Reply::with(status, "see there", {{"Location", "/elsewhere"}}));
    const auto before = service.requests().size();
    auto forwarded = run_handler(request_to(service.base_url(), "/moved", method));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, status);
    EXPECT_EQ(forwarded.response->headers.at("location"), "/elsewhere");
    EXPECT_EQ(forwarded.response->body, base64::encode("see there"));
    EXPECT_EQ(service.requests().size(), before + 1);
    if (service.requests().size() != before + 1) continue;
    // The last request is still /moved, which shows /elsewhere was never asked for.
    EXPECT_EQ(service.requests().back().path, "/moved");
  }
}

TEST(ForwardedRequest, AnswersFailuresToReachTheServiceWith502) {
  HttpDouble silent;
  // The silent double accepts connections but never answers, so only the 300 ms timeout ends the
  // third case.
  silent.set_never_answer(true);
  const struct {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"refused", "http://127.0.0.1:1", FORWARD_TIMEOUT},
      {"unparsable address", "http://[oops", FORWARD_TIMEOUT},
      {"no answer in time", silent.base_url(), std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto forwarded = run_handler(request_to(c.url, "/"), c.timeout);
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, 502);
    EXPECT_TRUE(forwarded.response->headers.empty());
    EXPECT_FALSE(forwarded.response->body);
    EXPECT_TRUE(forwarded.has("Skelmar tunnel: forward failed for rid-1: "));
  }
}

TEST(ForwardedRequest, ABodyThatOutlastsTheTimeOutIsAFailureToReadTheBody) {
  // The head comes at once, the body never ends.
  testing::EndlessStream stream(16, std::chrono::milliseconds(50));
  auto forwarded = run_handler(request_to(stream.base_url(), "/"), std::chrono::milliseconds(300));
  ASSERT_TRUE(forwarded.response);
  EXPECT_EQ(forwarded.response->status, 502);
  EXPECT_TRUE(forwarded.response->headers.empty());
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: failed to read response body for rid-1: "));
  EXPECT_FALSE(forwarded.has("Skelmar tunnel: forward failed for rid-1: "));
}

TEST(ForwardedRequest, ReplacesAnAnswerOverTheFrameLimitWith502) {
  HttpDouble service;
  // Beyond what can ever fit the frame: counted, not kept; announced by its length or not.
  service.route("GET", "/huge", Reply::with(200, std::string(18'000'000, 'x')));
  service.route("GET", "/huge-chunked", Reply::with(200, std::string(18'000'000, 'x')).chunked_body());
  for (const std::string path : {"/huge", "/huge-chunked"}) {
    SCOPED_TRACE(path);
    auto forwarded = run_handler(request_to(service.base_url(), path));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, 502);
    EXPECT_TRUE(forwarded.response->headers.empty());
    EXPECT_FALSE(forwarded.response->body);
    const auto record = std::find_if(forwarded.log.begin(), forwarded.log.end(), [](const std::string& m) {
      return m.rfind("Skelmar tunnel: response too large (", 0) == 0;
    });
    EXPECT_NE(record, forwarded.log.end());
    if (record == forwarded.log.end()) continue;
    EXPECT_NE(record->find(" bytes, limit 31457280) for rid-1, sending 502"), std::string::npos);
    // The frame the answer would have made: base64 twice, 16/9 of the body and then some.
    const auto length = std::stoull(record->substr(std::string("Skelmar tunnel: response too large (").size()));
    EXPECT_GT(length, 18'000'000ULL * 16 / 9);
    // The 2,000 bytes above 16/9 of the body leave room for the status, headers, ids and padding.
    EXPECT_LT(length, 18'000'000ULL * 16 / 9 + 2'000);
    EXPECT_FALSE(forwarded.has("Skelmar tunnel: sending response"));
  }
}

TEST(ForwardedRequest, CountsAResponseAtItsFrameLengthOrAsItsBodyArrivesWhenItsLengthIsUnknown) {
  HttpDouble service;
  const std::string body(30'000, 'b');
  service.route("GET", "/announced", Reply::with(200, body));
  service.route("GET", "/chunked", Reply::with(200, body).chunked_body());
  service.route("GET", "/announced-huge", Reply::with(200, std::string(18'000'000, 'x')));
  enum class Counted { frame, as_it_grows, head_only };
  const struct {
    std::string path;
    Counted counted;
  } cases[] = {
      {"/announced", Counted::frame},
      {"/chunked", Counted::as_it_grows},
      // Only counted, never kept: the reservation is what the head makes.
      {"/announced-huge", Counted::head_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto forwarded = run_handler(request_to(service.base_url(), c.path));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    switch (c.counted) {
      case Counted::frame:
        // A known Content-Length lets the handler take exactly the frame's length from the budget
        // at the start.
        EXPECT_EQ(forwarded.most_held, forwarded.frame_size);
        break;
      case Counted::as_it_grows:
        // The text's room, grown by doubling: at least the frame, never twice its length.
        EXPECT_GE(forwarded.most_held, forwarded.frame_size);
        EXPECT_LT(forwarded.most_held, 2 * forwarded.frame_size);
        break;
      case Counted::head_only:
        // The announced length already shows the frame would be over the limit, so the body is
        // counted and thrown away. Almost nothing is held.
        EXPECT_LT(forwarded.most_held, 1'000U);
        break;
    }
  }
}

// What the tunnel's own budget does with answers that never end: they hold what they have read, not what they
// might come to need, and everyone else goes on being answered.
TEST(ForwardedRequest, AnswersASmallRequestWhileEndlessStreamsAreBeingRead) {
  constexpr int endless = 6;
  // Held in an optional so that reset() later ends every stream.
  std::optional<testing::EndlessStream> streams(std::in_place, 64 * 1024);
  HttpDouble service;
  service.route("GET", "/small", Reply::with(200, "small"));
  async::ByteBudget budget(TUNNEL_MEMORY_BUDGET, TUNNEL_SMALL_FRAME);
  auto [first_sender, only_receiver] = make_producer_queue();
  // The test's own sender is dropped once all handlers are started, so the queue closes when the
  // last handler finishes.
  std::optional<ProducerQueueSender> sender(std::move(first_sender));
  auto receiver = std::move(only_receiver);
  std::vector<std::future<void>> handlers;
  const auto start = [&](const std::string& url, const std::string& id) {
    auto request = request_to(url, "/" + id);
    request.request_id = id;
    handlers.push_back(boost::asio::co_spawn(
        pool(), handle_forwarded_request(std::move(request), shared_client(), *sender, budget, std::chrono::minutes(1)),
        boost::asio::use_future));
  };
  for (int i = 0; i < endless; ++i) start(streams->base_url(), "stream-" + std::to_string(i));
  // Waits until all six streams are open, so the small request really starts after them.
  ASSERT_TRUE(streams->wait_for_streams(endless));
  start(service.base_url(), "small");
  sender.reset();

  // Spawned as a future so the wait for the first frame can be bounded at 10 seconds.
  auto first = boost::asio::co_spawn(pool(), receiver.receive(), boost::asio::use_future);
  const bool answered = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the small request waited behind the endless ones";
  std::map<std::string, int> answers;
  if (answered) {
    auto frame = first.get();
    ASSERT_TRUE(frame);
    const auto response = answer_in(frame->text);
    EXPECT_EQ(response.request_id, "small");
    EXPECT_EQ(response.status, 200);
    ++answers[response.request_id];
    EXPECT_EQ(streams->streams(), static_cast<std::size_t>(endless)) << "the streams are still going";
    EXPECT_LT(budget.held(), RESPONSE_SIZE_LIMIT) << "six streams of 64 KiB hold far less than one largest frame";
  }

  // Once the service ends its streams, each is answered with what it sent.
  streams.reset();
  // If the first receive timed out, its future still completes, and its frame must be counted too.
  if (!answered) {
    auto frame = first.get();
    if (frame) ++answers[answer_in(frame->text).request_id];
  }
  // receive returns nothing once every handler, and with it every sender, is gone.
  for (;;) {
    auto frame = testing::run_on(pool(), receiver.receive());
    if (!frame) break;
    ++answers[answer_in(frame->text).request_id];
  }
  for (auto& handler : handlers) EXPECT_EQ(handler.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Seven distinct ids: the six streams and the small request, each answered once.
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(endless + 1));
  for (const auto& [id, times] : answers) EXPECT_EQ(times, 1) << id;
  EXPECT_LE(budget.most_held(), budget.limit());
  EXPECT_EQ(budget.held(), 0U);
}

TEST(ForwardedRequest, FailsAStreamThatOutgrowsTheBudgetWith502AndGivesItsBytesBack) {
  std::optional<testing::EndlessStream> stream(std::in_place, 2 * 1024 * 1024);
  // A 1 MiB budget, which the endless stream outgrows.
  async::ByteBudget budget(1024 * 1024);
  // Held elsewhere meanwhile: a response that is the budget's only holder may take more than all of it.
  auto other = budget.take_now(1);
  auto [sender, receiver] = make_producer_queue();
  logging::set_up(logging::Level::debug);
  std::vector<std::string> log;
  {
    testing::CapturedStderr captured;
    auto handler = boost::asio::co_spawn(
        pool(),
        handle_forwarded_request(request_to(stream->base_url(), "/events"), shared_client(), std::move(sender), budget,
                                 std::chrono::minutes(1)),
        boost::asio::use_future);
    const bool ended = handler.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stream waited for room instead of failing";
    // The stream is ended even when the handler did not finish in time, so the wait below returns.
    stream.reset();
    handler.wait();
    for (const auto& line : captured.lines()) log.push_back(testing::log_message(line));
  }
  logging::set_up(logging::Level::info);
  auto frame = testing::run_on(pool(), receiver.receive());
  ASSERT_TRUE(frame);
  const auto response = answer_in(frame->text);
  EXPECT_EQ(response.status, 502);
  EXPECT_TRUE(response.headers.empty());
  EXPECT_FALSE(response.body);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Skelmar tunnel: failed to read response body for rid-1: the response outgrew the tunnel's "
                      "memory budget"),
            log.end());
  EXPECT_LE(budget.most_held(), budget.limit());
  frame.reset();
  // Releasing the outside byte is what brings the budget back to zero.
  other.release();
  EXPECT_EQ(budget.held(), 0U);
}

// Nothing of a request may end a line of what the service reads, and a request the HTTP layer cannot frame is a
// failed forward: each gets one answer and the service sees nothing of it.
TEST(ForwardedRequest, RefusesRequestsThatCannotBeSentWithOne502) {
  HttpDouble service;
  const struct {
    const char* name;
    std::string method;
    std::string path;
    HeaderMap headers;
    std::optional<std::string> body;
  } cases[] = {
      {"TRACE with a body", "trace", "/t", {}, base64::encode("x")},
      {"CR LF in a value", "GET", "/t", {{"X-A", "1\r\nX-Injected: yes"}}, std::nullopt},
      {"LF in a value", "GET", "/t", {{"X-A", "1\nX-Injected: yes"}}, std::nullopt},
      {"NUL in a value", "GET", "/t", {{"X-A", std::string("1\0X-Injected: yes", 17)}}, std::nullopt},
      {"line break in a name", "GET", "/t", {{"X-Injected: yes\r\nX-A", "1"}}, std::nullopt},
      {"blank and CR LF in the path", "GET", "/t HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET /u", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_to(service.base_url(), c.path, c.method);
    request.headers = c.headers;
    request.body = c.body;
    auto forwarded = run_handler(std::move(request));
    EXPECT_TRUE(forwarded.response);
    if (!forwarded.response) continue;
    EXPECT_EQ(forwarded.response->status, 502);
    EXPECT_TRUE(forwarded.response->headers.empty());
    EXPECT_FALSE(forwarded.response->body);
    EXPECT_TRUE(forwarded.has("Skelmar tunnel: forward failed for rid-1: "));
  }
  EXPECT_TRUE(service.requests().empty()) << "nothing was sent";
  // Refused before connecting: the double accepted no connection at all.
  EXPECT_EQ(service.connections_accepted(), 0U);

  // Without a body a TRACE goes out like any method.
  service.route("TRACE", "/t", Reply::with(200, "traced"));
  auto forwarded = run_handler(request_to(service.base_url(), "/t", "trace"));
  ASSERT_TRUE(forwarded.response);
  EXPECT_EQ(forwarded.response->status, 200);
  ASSERT_EQ(service.requests().size(), 1U);
  EXPECT_EQ(service.requests()[0].method, "TRACE");
}

// Handlers started at once, all sending to one queue and taking from one budget; the test plays the writer.
struct Burst {
  // Builds a queue with one receiver and one sender, which start hands out to each handler before
  // dropping its own.
  explicit Burst(std::size_t budget_bytes) : budget(budget_bytes) {
    auto [first_sender, only_receiver] = make_producer_queue();
    sender.emplace(std::move(first_sender));
    receiver.emplace(std::move(only_receiver));
  }

  // At most ten, all with ids of one length.
  void start(const std::string& url, int count) {
    for (int i = 0; i < count; ++i) {
      auto request = request_to(url, "/r");
      // As long as the id of frame_size_of's request, so that every frame has that size.
      request.request_id = "rid-" + std::to_string(i);
      handlers.push_back(boost::asio::co_spawn(pool(),
                                               handle_forwarded_request(std::move(request), shared_client(),
                                                                        *sender, budget),
                                               boost::asio::use_future));
    }
    // With the sender dropped, start can be called only once for each Burst.
    sender.reset();
  }

  // Takes the next frame off the queue; the frame gives its bytes back when the caller drops it.
  std::optional<ProducerFrame> next() { return testing::run_on(pool(), receiver->receive()); }

  async::ByteBudget budget;
  std::optional<ProducerQueueSender> sender;  // dropped once every handler has its copy
  std::optional<ProducerQueueReceiver> receiver;
  std::vector<std::future<void>> handlers;
};

// The length of the frame that the answer to `path` makes, found by forwarding it once.
std::size_t frame_size_of(const HttpDouble& service, const std::string& path) {
  return run_handler(request_to(service.base_url(), path)).frame_size;
}

TEST(ForwardedRequest, WaitsForRoomInTheBudgetUntilQueuedFramesAreWritten) {
  HttpDouble service;
  service.route("GET", "/r", Reply::with(200, std::string(30'000, 'r')));
  // Measured through a separate run, so the budget checks below can be given in whole frames.
  const std::size_t frame = frame_size_of(service, "/r");
  constexpr int requests = 8;
  constexpr std::size_t fitting = 3;
  // Three and a half frames: three fit, and a fourth would pass the limit.
  Burst burst(frame * fitting + frame / 2);
  burst.start(service.base_url(), requests);
  // Three frames fit; the other handlers wait for room, their answers unread.
  ASSERT_TRUE(testing::eventually([&] { return burst.budget.waiting() == requests - fitting; }));
  // The held bytes are exactly three frames, because the waiting handlers have taken nothing yet.
  EXPECT_EQ(burst.budget.held(), frame * fitting);

  std::map<std::string, int> answered;
  // The frame being written keeps its bytes until the next one is taken.
  std::optional<ProducerFrame> writing;
  for (int taken = 0; taken < requests; ++taken) {
    auto next = burst.next();
    ASSERT_TRUE(next) << "after " << taken << " frames";
    EXPECT_EQ(next->held.bytes(), next->text.size());
    ++answered[answer_in(next->text).request_id];
    // Replacing writing drops the frame taken before, which returns its bytes and lets a waiting
    // handler in.
    writing = std::move(next);
    EXPECT_LE(burst.budget.held(), burst.budget.limit());
  }
  writing.reset();
  EXPECT_FALSE(burst.next()) << "one frame per request";
  for (auto& handler : burst.handlers) EXPECT_EQ(handler.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(requests));
  for (const auto& [id, times] : answered) EXPECT_EQ(times, 1) << id;
  EXPECT_LE(burst.budget.most_held(), burst.budget.limit());
  EXPECT_EQ(burst.budget.held(), 0U);
}

TEST(ForwardedRequest, PassesAnAnswerLargerThanTheWholeBudgetAloneWhenNothingElseIsHeld) {
  HttpDouble service;
  service.route("GET", "/r", Reply::with(200, std::string(30'000, 'r')));
  const std::size_t frame = frame_size_of(service, "/r");
  constexpr int requests = 3;
  // Every frame is twice the whole budget. A frame gets in only while nothing else is held, so the
  // three pass one at a time.
  Burst burst(frame / 2);
  burst.start(service.base_url(), requests);
  // One handler holds the budget and the other two wait.
  ASSERT_TRUE(testing::eventually([&] { return burst.budget.waiting() == requests - 1; }));
  for (int taken = 0; taken < requests; ++taken) {
    auto next = burst.next();
    ASSERT_TRUE(next);
    // While this frame is held, nobody else gets in.
    EXPECT_EQ(burst.budget.held(), frame);
    // Each frame is dropped at the end of its loop turn, so one fewer handler waits each time.
    EXPECT_EQ(burst.budget.waiting(), static_cast<std::size_t>(requests - 1 - taken));
  }
  EXPECT_FALSE(burst.next());
  // No two frames were ever held together.
  EXPECT_EQ(burst.budget.most_held(), frame);
  EXPECT_EQ(burst.budget.held(), 0U);
}

// A request's frame takes its share of the request budget when it is read; once unwrapped, the request holds
// what its body needs (its base64 beside the decoded bytes, then the bytes being sent), or is refused.
TEST(RequestBudget, CountsARequestFromItsFrameAndRefusesOneWithoutRoom) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t held_by_others;
    std::size_t frame_length;
    std::size_t body_bytes;
    bool refused;
  };
  constexpr std::size_t KIB = 1024;
  const std::vector<Case> cases{
      {"fits", 1024 * KIB, 0, 100 * KIB, 60 * KIB, false},
      {"frame without room", 1024 * KIB, 950 * KIB, 100 * KIB, 60 * KIB, true},
      {"room for the frame, not for its body", 1024 * KIB, 800 * KIB, 150 * KIB, 100 * KIB, true},
      {"alone, larger than the whole budget", 64 * KIB, 0, 200 * KIB, 100 * KIB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::ByteBudget budget(c.limit);
    auto others = budget.take_now(c.held_by_others);
    auto request = request_to("http://127.0.0.1:1", "/p", "POST");
    request.headers = {{"X-A", "1"}};
    request.body = base64::encode(std::string(c.body_bytes, 'b'));
    const std::size_t encoded = request.body->size();
    // hold_frame takes the frame's share, and hold_request either turns it into the body's hold or
    // gives it back and refuses.
    auto hold = hold_request(request, hold_frame(budget, c.frame_length), c.frame_length);
    EXPECT_EQ(hold.refused.has_value(), c.refused);
    if (c.refused) {
      EXPECT_NE(hold.refused->find("request budget"), std::string::npos) << *hold.refused;
      EXPECT_EQ(hold.held.bytes(), 0U);
      EXPECT_EQ(budget.held(), c.held_by_others) << "a refused request gives its frame's share back";
      EXPECT_FALSE(request.body) << "and its body";
      EXPECT_TRUE(request.headers.empty());
    } else {
      EXPECT_GE(hold.held.bytes(), encoded + c.body_bytes);
      // The base64 text is never shorter than the bytes it encodes, so the hold is at least twice
      // the body.
      EXPECT_GE(hold.held.bytes(), 2 * c.body_bytes);
      EXPECT_EQ(budget.held(), c.held_by_others + hold.held.bytes());
    }
  }
}

TEST(ForwardedRequest, HoldsARequestsShareUntilTheServiceAnswersAndAnswersARefusedOne502) {
  HttpDouble service;
  async::ByteBudget requests(ROOMY_BUDGET);
  std::atomic<std::size_t> held_while_served{0};
  // Records what the request budget holds while the service is handling the request.
  service.route("POST", "/p", [&](const testing::RecordedRequest& r) {
    held_while_served = requests.held();
    return Reply::with(200, "got " + std::to_string(r.body.size()));
  });
  const std::string body(100'000, 'b');
  auto request = request_to(service.base_url(), "/p", "POST");
  request.body = base64::encode(body);
  // Twice the body's length is passed as the frame's size.
  auto hold = hold_request(request, hold_frame(requests, 2 * body.size()), 2 * body.size());
  ASSERT_FALSE(hold.refused);
  auto forwarded = run_handler(std::move(request), FORWARD_TIMEOUT, false, std::move(hold));
  ASSERT_TRUE(forwarded.response);
  EXPECT_EQ(forwarded.response->status, 200);
  EXPECT_GE(held_while_served.load(), body.size()) << "counted while it was being sent";
  EXPECT_EQ(requests.held(), 0U) << "given back once the service had it";

  auto refused = run_handler(request_to(service.base_url(), "/p", "POST"), FORWARD_TIMEOUT, false,
                             RequestHold{{}, "no room for the request's 99 bytes"});
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->status, 502);
  EXPECT_TRUE(refused.response->headers.empty());
  EXPECT_FALSE(refused.response->body);
  EXPECT_TRUE(refused.has("Skelmar tunnel: forward failed for rid-1: no room for the request's 99 bytes"));
  // The one request counted is the first, accepted one.
  EXPECT_EQ(service.requests().size(), 1U) << "the refused request never reached the service";
}

TEST(ForwardedRequest, LogsAClosedQueue) {
  // The receiver is dropped before the handler runs, so sending its frame fails.
  auto forwarded = run_handler(request_to("http://127.0.0.1:1", "/"), FORWARD_TIMEOUT, true);
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: failed to send response for rid-1: channel closed"));
}

// The length is what the handler takes from the budget and compares with the frame limit: it must be the built
// frame's length, and a streamed body past 4 GiB must not wrap around on a 32-bit device into a frame that fits.
TEST(ForwardedRequest, CountsTheFrameLengthOfAnyBodyWithoutBuildingIt) {
  const TunnelMessage::Response response{"rid-7", 200, {{"content-type", "text/plain"}}, std::nullopt};
  // Lengths 1 to 4 cover each base64 padding case, and 0 leaves the body null.
  for (const std::size_t body_bytes : {0U, 1U, 2U, 3U, 4U, 1000U, 65'537U}) {
    SCOPED_TRACE(body_bytes);
    auto with_body = response;
    if (body_bytes > 0) with_body.body = base64::encode(std::string(body_bytes, 'b'));
    // The computed length must equal the size of the frame actually built, byte for byte.
    EXPECT_EQ(producer_frame_length(response, "rid-7", body_bytes),
              wrap_for_pulsar(TunnelMessage{with_body}, "rid-7").size());
  }
  // 2 to the power 32.
  constexpr std::uint64_t four_gib = std::uint64_t{1} << 32;
  for (const std::uint64_t body_bytes : {four_gib - 1, four_gib, four_gib + 1000, 3 * four_gib}) {
    SCOPED_TRACE(body_bytes);
    const auto length = producer_frame_length(response, "rid-7", body_bytes);
    // Base64 twice: at least 16/9 of the body.
    EXPECT_GE(length, body_bytes / 9 * 16);
    // Each of these bodies is over the limit, so a length that wrapped to a small value would fail
    // here.
    EXPECT_GT(length, RESPONSE_SIZE_LIMIT);
  }
}

}  // namespace
}  // namespace velmora::parts::skelmar
