#include "parts/skelmar/forward.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "platform/log/logger.hpp"
#include "support/captured_stderr.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"

namespace velmora::parts::skelmar {
namespace {

using testing::HttpDouble;
using testing::Reply;

// The client keeps its idle connections, whose sockets belong to the pool: it must go before the pool does.
struct Runtime {
  boost::asio::thread_pool threads{2};
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
};

Runtime& runtime() {
  static Runtime shared;
  return shared;
}

boost::asio::thread_pool& pool() { return runtime().threads; }

// The response a producer frame carries.
TunnelMessage::Response answer_in(const std::string& frame) {
  const auto parsed = nlohmann::json::parse(frame);
  const auto payload = base64::decode(parsed.at("payload").get<std::string>());
  EXPECT_TRUE(payload);
  auto message = json::from_text<TunnelMessage>(*payload);
  EXPECT_TRUE(message) << message.error().text();
  const auto& response = std::get<TunnelMessage::Response>(message->value);
  EXPECT_EQ(parsed.at("context").get<std::string>(), response.request_id);
  return response;
}

struct Forwarded {
  std::optional<TunnelMessage::Response> response;
  std::vector<std::string> log;  // the messages of the records written meanwhile
  std::size_t frame_size = 0;
  bool has(const std::string& prefix) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
  }
};

Forwarded run_handler(ForwardedRequest request, std::chrono::milliseconds timeout = FORWARD_TIMEOUT,
                      bool receiver_gone = false) {
  const auto& client = runtime().client;
  logging::set_up(logging::Level::debug);
  Forwarded out;
  auto [sender, receiver] = make_producer_queue();
  std::optional<ProducerQueueReceiver> held(std::move(receiver));
  if (receiver_gone) held.reset();
  {
    testing::CapturedStderr captured;
    testing::run_on(pool(), handle_forwarded_request(std::move(request), client, std::move(sender), timeout));
    for (const auto& line : captured.lines()) out.log.push_back(testing::log_message(line));
  }
  logging::set_up(logging::Level::info);
  if (held) {
    auto frame = testing::run_on(pool(), held->receive());
    if (frame) {
      out.frame_size = frame->size();
      out.response = answer_in(*frame);
    }
    EXPECT_EQ(testing::run_on(pool(), held->receive()), std::nullopt) << "one frame per request";
  }
  return out;
}

ForwardedRequest request_to(const std::string& forward_url, std::string path, std::string method = "GET") {
  return ForwardedRequest{"rid-1", forward_url, std::move(method), std::move(path), {}, std::nullopt};
}

TEST(ForwardedRequest, BuildsTheTargetAddressAndMethod) {
  HttpDouble service;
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
    service.route(c.sent_method, c.sent_target.substr(0, c.sent_target.find('?')), Reply::with(200, "ok"));
    const auto before = service.requests().size();
    auto forwarded = run_handler(request_to(c.forward_url, c.path, c.method));
    ASSERT_TRUE(forwarded.response) << c.path;
    EXPECT_EQ(forwarded.response->status, 200) << c.path;
    ASSERT_EQ(service.requests().size(), before + 1);
    const auto sent = service.requests().back();
    EXPECT_EQ(sent.target, c.sent_target);
    EXPECT_EQ(sent.method, c.sent_method);
    EXPECT_TRUE(forwarded.has("Skelmar tunnel: forwarding " + c.method + " " + service.base_url() + c.sent_target +
                              " (request_id=rid-1)"));
  }
}

TEST(ForwardedRequest, AnswersUnusableMethodsWith400WithoutARecord) {
  for (const std::string method : {"", "GE T", "GET\r\n"}) {
    auto forwarded = run_handler(request_to("http://127.0.0.1:9", "/", method));
    ASSERT_TRUE(forwarded.response);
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
    auto request = request_to(service.base_url(), "/in", "post");
    request.headers = {{"Host", "elsewhere"},    {"CONNECTION", "close"},   {"keep-alive", "timeout=5"},
                       {"Transfer-Encoding", "chunked"}, {"X-Token", " a b "}, {"authorization", "Bearer t"}};
    request.body = c.body;
    auto forwarded = run_handler(std::move(request));
    ASSERT_TRUE(forwarded.response);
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
    EXPECT_NE(sent.header("Connection"), "close");
  }
}

TEST(ForwardedRequest, AnswersABadBodyWith400) {
  HttpDouble service;
  auto request = request_to(service.base_url(), "/in", "POST");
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
  const auto size = std::to_string(forwarded.frame_size);
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: sending response for rid-1 (" + size + " bytes)"));
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: response sent for rid-1 (" + size + " bytes)"));
}

TEST(ForwardedRequest, AnswersFailuresToReachTheServiceWith502) {
  HttpDouble silent;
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
    auto forwarded = run_handler(request_to(c.url, "/"), c.timeout);
    ASSERT_TRUE(forwarded.response) << c.name;
    EXPECT_EQ(forwarded.response->status, 502) << c.name;
    EXPECT_TRUE(forwarded.response->headers.empty());
    EXPECT_FALSE(forwarded.response->body);
    EXPECT_TRUE(forwarded.has("Skelmar tunnel: forward failed for rid-1: ")) << c.name;
  }
}

TEST(ForwardedRequest, ReplacesAnAnswerOverTheFrameLimitWith502) {
  HttpDouble service;
  // Beyond what can ever fit the frame: counted, not kept.
  service.route("GET", "/huge", Reply::with(200, std::string(18'000'000, 'x')));
  auto forwarded = run_handler(request_to(service.base_url(), "/huge"));
  ASSERT_TRUE(forwarded.response);
  EXPECT_EQ(forwarded.response->status, 502);
  EXPECT_TRUE(forwarded.response->headers.empty());
  EXPECT_FALSE(forwarded.response->body);
  const auto record = std::find_if(forwarded.log.begin(), forwarded.log.end(), [](const std::string& m) {
    return m.rfind("Skelmar tunnel: response too large (", 0) == 0;
  });
  ASSERT_NE(record, forwarded.log.end());
  EXPECT_NE(record->find(" bytes, limit 31457280) for rid-1, sending 502"), std::string::npos);
  // The frame the answer would have made: base64 twice, 16/9 of the body and then some.
  const auto length = std::stoull(record->substr(std::string("Skelmar tunnel: response too large (").size()));
  EXPECT_GT(length, 18'000'000ULL * 16 / 9);
  EXPECT_LT(length, 18'000'000ULL * 16 / 9 + 2'000);
  EXPECT_FALSE(forwarded.has("Skelmar tunnel: sending response"));
}

TEST(ForwardedRequest, LogsAClosedQueue) {
  auto forwarded = run_handler(request_to("http://127.0.0.1:1", "/"), FORWARD_TIMEOUT, true);
  EXPECT_TRUE(forwarded.has("Skelmar tunnel: failed to send response for rid-1: channel closed"));
}

}  // namespace
}  // namespace velmora::parts::skelmar
