/*
 * Tests the Docker client in three layers: its pure helpers (request target encoding, the splitter
 * of streamed JSON objects and the log decoder), then Client against an HTTP double reached over
 * TCP, and last against a real Engine found from local defaults. Each asynchronous call is run to
 * completion on a thread pool through run_on. The DockerEngineTest fixture names and creates
 * containers and removes every one it recorded in its destructor, so the Engine tests clean up
 * even when an assertion ends a test early.
 */
#include "platform/docker/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>

#include "support/http_double.hpp"
#include "support/docker_env.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"

namespace velmora::docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on;

TEST(DockerRequestTarget, EncodesEveryNameAndValueInTheGivenOrder) {
  // Parameters keep the order given rather than being sorted, and each value is percent-encoded,
  // so "{}" becomes "%7B%7D".
  EXPECT_EQ(request_target("/containers/json", {{"all", "true"}, {"size", "false"}, {"filters", "{}"}}),
            "/containers/json?all=true&size=false&filters=%7B%7D");
  // Worked example: ':' becomes %3A, '/' %2F, ' ' %20 and '&' %26, and empty values stay in the
  // target as "name=" instead of being dropped.
  EXPECT_EQ(request_target("/images/create", {{"fromImage", "127.0.0.1:5000/a b&c"}, {"fromSrc", ""}, {"tag", ""}}),
            "/images/create?fromImage=127.0.0.1%3A5000%2Fa%20b%26c&fromSrc=&tag=");
  // With no parameters no '?' is appended.
  EXPECT_EQ(request_target("/x", {}), "/x");
}

TEST(DockerJsonObjectSplitter, SplitsObjectsAcrossPiecesAndInsideStrings) {
  detail::JsonObjectSplitter splitter;
  // The '}' and the escaped quote inside the string value do not close the object; the trailing
  // spaces are not part of it.
  splitter.feed(R"({"status":"a}b\"{"}  )");
  // Whitespace and CRLF between objects are skipped, and "{\"id\":" starts a second object that
  // stays open.
  splitter.feed("\r\n{\"id\":");
  EXPECT_EQ(splitter.next(), R"({"status":"a}b\"{"})");
  EXPECT_EQ(splitter.next(), std::nullopt);
  // The unfinished second object is still held, which is what has_partial reports.
  EXPECT_TRUE(splitter.has_partial());
  // The first extra '}' closes the nested value and the second closes the held object, so depth is
  // tracked through arrays and objects.
  splitter.feed(R"({"x":[1,{"y":2}]}})" "\n");
  EXPECT_EQ(splitter.next(), R"({"id":{"x":[1,{"y":2}]}})");
  EXPECT_FALSE(splitter.has_partial());
}

TEST(DockerLogDecoder, ReadsMultiplexedFramesSplitAnywhere) {
  const auto frame = [](char stream, const std::string& payload) {
    // The 8-byte head is the stream byte, three zero bytes and a four-byte big-endian length; only
    // the last byte is set here, so payloads must stay under 256 bytes.
    std::string head{stream, 0, 0, 0, 0, 0, 0, static_cast<char>(payload.size())};
    return head + payload;
  };
  const std::string bytes = frame(1, "out line\n") + frame(2, "err line\n") + frame(1, "");
  detail::LogDecoder decoder(true);
  std::vector<LogItem> items;
  // Feeding one byte at a time splits the head and the payload at every possible position.
  for (char c : bytes) ASSERT_TRUE(decoder.feed(std::string_view(&c, 1), items));
  // The empty third frame still yields an item, so a zero length is not taken as the end.
  decoder.finish(items);
  EXPECT_EQ(items, (std::vector<LogItem>{{LogItem::Kind::std_out, "out line\n"},
                                         {LogItem::Kind::std_err, "err line\n"},
                                         {LogItem::Kind::std_out, ""}}));
  // A stream byte other than 1 or 2 makes feed return false instead of producing an item.
  EXPECT_FALSE(detail::LogDecoder(true).feed(frame(7, "x"), items));
}

TEST(DockerLogDecoder, SplitsAConsoleLogIntoLines) {
  // false selects console mode: lines are cut after '\n', the partial "tw" is held across feeds
  // and finish hands over "rest" without a line end.
  detail::LogDecoder decoder(false);
  std::vector<LogItem> items;
  ASSERT_TRUE(decoder.feed("one\ntw", items));
  ASSERT_TRUE(decoder.feed("o\nrest", items));
  decoder.finish(items);
  EXPECT_EQ(items, (std::vector<LogItem>{{LogItem::Kind::console, "one\n"},
                                         {LogItem::Kind::console, "two\n"},
                                         {LogItem::Kind::console, "rest"}}));
}

// A stand-in Engine reached over TCP, as "DOCKER_HOST=tcp://..." would.
Client client_for(const testing::HttpDouble& engine, std::chrono::steady_clock::duration limit = 10s) {
  // The endpoint string is assumed to parse; limit bounds each request, as the timeout test uses
  // with 300 ms.
  return Client(*parse_endpoint("tcp://127.0.0.1:" + std::to_string(engine.port())), limit);
}

TEST(DockerClient, SucceedsOn2xxAnd304AndFailsWithTheEnginesMessage) {
  struct Case {
    unsigned status;
    std::string body;
    bool success;
    std::string message;
  };
  // 304 counts as success; the message comes from the JSON "message" field, or else from a plain
  // body with its trailing newline trimmed, and is empty for an empty body such as the 301.
  const std::vector<Case> cases = {
      {200, R"({"a":1})", true, ""},
      {204, "", true, ""},
      {304, "", true, ""},
      {404, R"({"message":"No such container: x"})", false, "No such container: x"},
      {500, "plain text\n", false, "plain text"},
      {301, "", false, ""},
  };
  asio::thread_pool pool(2);
  for (const auto& c : cases) {
    // A new double for each case, so routes and recorded requests never carry over between cases.
    testing::HttpDouble engine;
    engine.route("POST", "/containers/x/start", testing::Reply::with(c.status, c.body));
    const auto answer = run_on(pool, client_for(engine).request("POST", "/containers/x/start"));
    EXPECT_EQ(answer.has_value(), c.success) << c.status;
    if (!c.success) {
      EXPECT_EQ(answer.error().kind, Error::Kind::status);
      EXPECT_EQ(answer.error().status, c.status);
      EXPECT_EQ(answer.error().message, c.message);
      EXPECT_EQ(answer.error().text(), "Docker responded with status code " + std::to_string(c.status) + ": " + c.message);
    } else if (c.status == 200) {
      // A 200 answer's body comes back parsed as JSON.
      EXPECT_EQ((*answer)["a"], 1);
    }
  }
}

TEST(DockerClient, SendsTheMethodTargetHeadersAndBody) {
  testing::HttpDouble engine;
  engine.route("POST", "/containers/create", testing::Reply::with(201, "{}"));
  asio::thread_pool pool(2);
  // The query pair is encoded into the target ("a/b" becomes "a%2Fb"), the extra header is sent,
  // and a body is sent with content-type application/json.
  const auto answer = run_on(pool, client_for(engine).request("POST", "/containers/create", {{"name", "a/b"}},
                                                              R"({"Image":"x"})", {{"X-Test", "1"}}));
  ASSERT_TRUE(answer) << answer.error().text();
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/containers/create?name=a%2Fb");
  EXPECT_EQ(requests[0].header("x-test"), "1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"Image":"x"})");
}

TEST(DockerClient, AnEngineThatDoesNotAnswerInTimeIsATimeout) {
  testing::HttpDouble engine;
  // The double accepts the connection but never replies, so only the 300 ms limit can end the
  // request.
  engine.set_never_answer(true);
  asio::thread_pool pool(2);
  const auto answer = run_on(pool, client_for(engine, 300ms).request("GET", "/containers/json"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::timeout);
  // debug gives a fixed name for each error kind, independent of the message.
  EXPECT_EQ(answer.error().debug(), "RequestTimeoutError");
}

TEST(DockerClient, AMissingSocketIsAConnectionError) {
  asio::thread_pool pool(1);
  // The socket path does not exist, so connecting fails before any HTTP exchange, and the error
  // text names the path.
  const auto answer = run_on(pool, Client(*parse_endpoint("unix:///nonexistent/docker.sock")).request("GET", "/_ping"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::connection);
  EXPECT_NE(answer.error().text().find("/nonexistent/docker.sock"), std::string::npos) << answer.error().text();
}

TEST(DockerClient, ProgressStopsAtAnErrorItem) {
  testing::HttpDouble engine;
  // Three progress objects in a chunked body; request_progress stops at the second, reports its
  // "error" field as the message and never reads the third.
  engine.route("POST", "/images/create",
               testing::Reply::with(200, "{\"status\":\"Pulling\"}\r\n{\"errorDetail\":{\"message\":\"boom\"},"
                                         "\"error\":\"boom\"}\r\n{\"status\":\"never read\"}\r\n")
                   .chunked_body());
  asio::thread_pool pool(2);
  const auto answer = run_on(pool, client_for(engine).request_progress("POST", "/images/create", {}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Error::Kind::stream);
  EXPECT_EQ(answer.error().message, "boom");
  EXPECT_EQ(answer.error().debug(), R"(DockerStreamError { error: "boom" })");
}

// ---- against the real Docker Engine ----

class DockerEngineTest : public ::testing::Test {
 protected:
  // Requires a reachable Engine; the optional from from_local_defaults is dereferenced unchecked.
  DockerEngineTest() : client_(*Client::from_local_defaults()) {}
  ~DockerEngineTest() override {
    for (const auto& name : containers_) run_on(pool_, testing::remove_test_container(client_, name));
  }
  std::string container(const std::string& suffix, std::vector<std::string> command) {
    auto name = testing::test_container_name(suffix);
    // The name is recorded before creation, so the destructor also tries to remove it if creation
    // fails.
    containers_.push_back(name);
    run_on(pool_, testing::create_test_container(client_, name, std::move(command)));
    return name;
  }
  void start(const std::string& name) {
    auto started = run_on(pool_, client_.request("POST", "/containers/" + name + "/start"));
    ASSERT_TRUE(started) << started.error().text();
  }
  void wait_exit(const std::string& name) {
    auto waited = run_on(pool_, client_.request("POST", "/containers/" + name + "/wait"));
    ASSERT_TRUE(waited) << waited.error().text();
  }

  asio::thread_pool pool_{4};
  Client client_;
  std::vector<std::string> containers_;
};

TEST_F(DockerEngineTest, InspectsAndReportsAMissingContainerWithItsStatus) {
  const auto name = container("inspect", {"sh", "-c", "true"});
  const auto inspected = run_on(pool_, client_.inspect_container(name));
  ASSERT_TRUE(inspected) << inspected.error().text();
  // The Engine reports container names with a leading '/'.
  EXPECT_EQ((*inspected)["Name"], "/" + name);
  EXPECT_EQ((*inspected)["State"]["Running"], false);

  const auto missing = run_on(pool_, client_.inspect_container(name + "-missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404U);
  EXPECT_NE(missing.error().message.find("No such container"), std::string::npos) << missing.error().message;
}

TEST_F(DockerEngineTest, StartingARunningContainerAnswers304AndSucceeds) {
  const auto name = container("twice", {"sleep", "30"});
  // The second start hits a running container; the Engine answers 304, which request treats as
  // success.
  start(name);
  start(name);
}

TEST_F(DockerEngineTest, FollowsALogToItsEndWithStreamKinds) {
  const auto name = container("log", {"sh", "-c", "echo one; echo two >&2; echo three"});
  start(name);
  // Waiting for the exit lets the followed log end instead of staying open.
  wait_exit(name);
  // since and until "0" and an empty tail are passed as given; timestamps prefixes each line with
  // its time.
  auto stream = run_on(pool_, client_.logs(name, {{"follow", "true"}, {"stdout", "true"}, {"stderr", "true"},
                                                  {"since", "0"}, {"until", "0"}, {"timestamps", "true"},
                                                  {"tail", ""}}));
  ASSERT_TRUE(stream) << stream.error().text();
  std::vector<LogItem> items;
  for (;;) {
    auto item = run_on(pool_, stream->next());
    ASSERT_TRUE(item) << item.error().text();
    // An empty optional from next marks the end of the log.
    if (!*item) break;
    items.push_back(**item);
  }
  // Standard output and standard error are separate pipes: each keeps its order, but not against the other.
  std::map<LogItem::Kind, std::vector<std::string>> lines;
  for (const auto& item : items) {
    // "<RFC 3339 time with nanoseconds> <line>"
    SCOPED_TRACE(item.bytes);
    const auto space = item.bytes.find(' ');
    EXPECT_NE(space, std::string::npos);
    if (space == std::string::npos) continue;
    // The timestamp is in UTC, so the character before the space is 'Z'.
    EXPECT_EQ(item.bytes[space - 1], 'Z');
    lines[item.kind].push_back(item.bytes.substr(space + 1));
  }
  EXPECT_EQ(lines[LogItem::Kind::std_out], (std::vector<std::string>{"one\n", "three\n"}));
  EXPECT_EQ(lines[LogItem::Kind::std_err], (std::vector<std::string>{"two\n"}));
  // Once ended, next keeps reporting the end.
  EXPECT_FALSE(*run_on(pool_, stream->next()));  // stays ended
}

TEST_F(DockerEngineTest, WaitingForTheNextItemCanBeGivenUpAndTheStreamDropped) {
  const auto name = container("follow", {"sh", "-c", "echo first; sleep 30"});
  start(name);
  auto stream = run_on(pool_, client_.logs(name, {{"follow", "true"}, {"stdout", "true"}, {"stderr", "true"}}));
  ASSERT_TRUE(stream) << stream.error().text();
  auto first = run_on(pool_, stream->next_for(20s));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->status, LogEvent::Status::item);
  EXPECT_EQ(first->item.bytes, "first\n");
  // The container is sleeping, so no line arrives and next_for reports timed_out without ending
  // the stream.
  auto quiet = run_on(pool_, stream->next_for(200ms));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->status, LogEvent::Status::timed_out);
  *stream = LogStream(nullptr);  // drops the connection while the container still runs
}

// Counts the entries of /proc/self/fd; the descriptor the iterator itself opens is counted equally
// in every call.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// The Engine sends each line as a chunk of its own; lines that came while the reader waited are read at once and
// must all be handed over, in order, however the chunks fall into reads.
TEST_F(DockerEngineTest, AFloodOfLinesArrivesWholeAndInOrderAndADroppedStreamLetsGoOfItsConnection) {
  // seq prints 1 to 3000, each on its own line, before the container sleeps.
  constexpr int lines = 3000;
  const auto name = container("flood", {"sh", "-c", "seq 1 " + std::to_string(lines) + "; sleep 30"});
  start(name);
  // Measured before the stream opens, so any descriptor the stream keeps shows up as a difference.
  const auto open_before = open_descriptors();
  auto stream = run_on(pool_, client_.logs(name, {{"follow", "true"}, {"stdout", "true"}, {"stderr", "true"}}));
  ASSERT_TRUE(stream) << stream.error().text();
  for (int k = 1; k <= lines; ++k) {
    auto event = run_on(pool_, stream->next_for(20s));
    ASSERT_TRUE(event) << event.error().text();
    ASSERT_EQ(event->status, LogEvent::Status::item) << "line " << k;
    ASSERT_EQ(event->item.bytes, std::to_string(k) + "\n");
  }
  *stream = LogStream(nullptr);  // the reader waits for data, or for its next read
  // The connection is let go asynchronously after the drop, so the count is polled rather than
  // checked once.
  EXPECT_TRUE(testing::eventually([&] { return open_descriptors() == open_before; }))
      << open_descriptors() << " descriptors open, " << open_before << " before the stream";
}

}  // namespace
}  // namespace velmora::docker
