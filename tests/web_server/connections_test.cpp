// Many clients at once, clients that stall, the bounds on what one client may hold, and a port already taken.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_stderr.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "web_server/web_server.hpp"
#include "h2_client.hpp"
#include "web_server/ui_files.hpp"
#include "web_server_fixture.hpp"

namespace velmora::web_server::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Upper bound for each wait on an answer or a close, far above the one-second limits of
// quick_limits, so a pass does not hang on scheduling.
constexpr auto ANSWER_WAIT = 20s;
// A complete HTTP/1.1 head with no body that ends in the blank line, so one send is one whole
// request; the tests resend it on kept-alive connections.
constexpr std::string_view STATE_REQUEST = "GET /state HTTP/1.1\r\nHost: device\r\n\r\n";
constexpr std::string_view OFFLINE = R"({"state":"offline"})";
// The HTTP/2 connection preface and an empty SETTINGS frame: a client that says nothing more.
constexpr std::string_view H2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Built with an explicit length of 9 because the bytes contain NULs, where a constructor taking
// only the literal would stop.
const std::string H2_EMPTY_SETTINGS("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

// Limits short enough that a test sees them act.
http::ServerLimits quick_limits() {
  // Starts from the defaults so only the three timeouts change; max_connections and the rest keep
  // their defaults unless a test sets them.
  http::ServerLimits limits;
  limits.request_read = 1s;
  limits.idle = 1s;
  limits.write = 1s;
  return limits;
}

// Adds nothing to WebServerTest; it only gives these cases their own suite name.
class ConnectionsTest : public WebServerTest {};

TEST_F(ConnectionsTest, TwoHundredClientsAtOnceAreAllServed) {
  start_server();
  constexpr std::size_t CLIENTS = 200;
  // Held by pointer so that growing the vector never moves a RawClient.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) clients.push_back(std::make_unique<RawClient>(port()));
  // Every connection is open before any request goes out, and all stay open (kept alive) to the end.
  for (auto& client : clients) client->send(STATE_REQUEST);
  std::size_t served = 0;
  // Answers are read in connection order, each read with its own ANSWER_WAIT, so a slow one only
  // delays the loop.
  for (auto& client : clients) {
    const auto answer = client->read_until(whole_http1_answer, ANSWER_WAIT);
    // closed being false shows the server kept the connection after answering, which the second
    // round below depends on.
    EXPECT_FALSE(answer.closed);
    // Counted rather than asserted per client, so a failure reports how many of the 200 were
    // served.
    if (answer.bytes.starts_with("HTTP/1.1 200 OK\r\n") && answer.bytes.ends_with(OFFLINE)) ++served;
  }
  EXPECT_EQ(served, CLIENTS);
  // Each connection still takes a second request.
  for (auto& client : clients) client->send(STATE_REQUEST);
  for (auto& client : clients) EXPECT_TRUE(whole_http1_answer(client->read_until(whole_http1_answer, ANSWER_WAIT).bytes));
}

TEST_F(ConnectionsTest, TwoHundredCurlClientsAtOnceOverBothProtocols) {
  start_server();
  constexpr int CLIENTS = 200;
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    // Every transfer on a connection of its own, all at once.
    std::vector<std::string> arguments{"-sS", "--max-time", "30", "--parallel", "--parallel-immediate",
                                       "--parallel-max", std::to_string(CLIENTS),
                                       protocol == Protocol::http1 ? "--http1.1" : "--http2-prior-knowledge",
                                       "-w", "\\n%{http_code} %{http_version} %{num_connects}\\n"};
    // Alternates the two paths, so 200 URLs give 100 /state answers and 100 file answers.
    for (int i = 0; i < CLIENTS; ++i) arguments.push_back(url(i % 2 == 0 ? "/state" : "/index.html"));
    // 60s is above curl's own --max-time of 30, so a hung transfer ends curl before run_to_end
    // gives up.
    const auto finished = velmora::testing::run_to_end("/usr/bin/curl", arguments, {}, 60s);
    EXPECT_EQ(finished.status, 0) << finished.err;
    // The -w line holds status, HTTP version and connects per transfer; a num_connects of 1 shows
    // each transfer opened its own connection, e.g. "200 2 1" for HTTP/2.
    const std::string served = protocol == Protocol::http1 ? "200 1.1 1" : "200 2 1";
    std::istringstream lines(finished.out);
    int ok = 0;
    // The leading \n in the -w format puts each summary on a line of its own even after a body
    // with no trailing newline.
    for (std::string line; std::getline(lines, line);) ok += line == served ? 1 : 0;
    EXPECT_EQ(ok, CLIENTS);
  }
}

TEST_F(ConnectionsTest, ManyStreamsOfOneConnectionAreAnsweredBeyondTheStreamLimit) {
  start_server();
  constexpr int STREAMS = 250;  // more than the 100 that may be open at once: the client queues the rest
  H2Client client(port());
  std::vector<std::int32_t> streams;
  // nghttp2 gives each stream its id at submit time, even for requests it holds back; they go out
  // as run_until flushes.
  for (int i = 0; i < STREAMS; ++i) streams.push_back(client.get(i % 2 == 0 ? "/state" : "/index.html"));
  // get put every id into answers_, so answer(id) cannot throw here.
  const auto all_closed = [&] {
    return std::all_of(streams.begin(), streams.end(), [&](auto id) { return client.answer(id).closed; });
  };
  ASSERT_TRUE(client.run_until(all_closed, ANSWER_WAIT));
  // The expected body is the embedded file itself, so odd streams are compared byte for byte.
  const std::string page(WEB_UI_FILES.find("index.html")->bytes);
  int ok = 0;
  for (int i = 0; i < STREAMS; ++i) {
    const auto& answer = client.answer(streams[static_cast<std::size_t>(i)]);
    // reset_code 0 rules out a stream cut off after its headers; the i % 2 choice mirrors the one
    // used when sending.
    ok += answer.status == 200 && answer.reset_code == 0 && answer.body == (i % 2 == 0 ? std::string(OFFLINE) : page);
  }
  EXPECT_EQ(ok, STREAMS);
}

// A Unix socket that takes connections into its backlog and never answers: an Engine that hangs.
class SilentUnixSocket {
 public:
  // dir_ is declared before path_ and fd_, so it is already built when path_ is formed from it.
  SilentUnixSocket() : path_(dir_.path() / "docker.sock"), fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf bounds the copy by sizeof sun_path and always ends it with a NUL.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_.string());
    }
  }
  ~SilentUnixSocket() { ::close(fd_); }
  SilentUnixSocket(const SilentUnixSocket&) = delete;
  SilentUnixSocket& operator=(const SilentUnixSocket&) = delete;
  std::string address() const { return "unix://" + path_.string(); }

 private:
  velmora::testing::TempDir dir_;
  std::filesystem::path path_;
  int fd_;
};

TEST_F(ConnectionsTest, AnAnswerThatTakesLongHoldsOnlyItsOwnStreamOrConnection) {
  start_server();
  SilentUnixSocket engine;
  // Set before the /apps requests below, which are meant to wait on the silent socket.
  ScopedEnv docker_host("DOCKER_HOST", engine.address());

  H2Client client(port());
  // Both streams share one connection and /apps goes first, so an answer to /state shows it was
  // not held behind /apps.
  const auto apps = client.get("/apps");
  const auto state = client.get("/state");
  ASSERT_TRUE(client.run_until([&] { return client.answer(state).closed; }, ANSWER_WAIT));
  EXPECT_EQ(client.answer(state).status, 200U);
  EXPECT_EQ(client.answer(state).body, OFFLINE);
  EXPECT_FALSE(client.answer(apps).closed);

  // A second connection held up on /apps over HTTP/1.1 while new clients are served.
  RawClient waiting(port());
  waiting.send("GET /apps HTTP/1.1\r\nHost: device\r\n\r\n");
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    EXPECT_EQ(get("/state", protocol).body, OFFLINE);
  }
  // A 10ms read that returns nothing shows the HTTP/1.1 /apps request is still unanswered after
  // the others were served.
  EXPECT_EQ(waiting.read_until(whole_http1_answer, 10ms).bytes, "");
}

TEST_F(ConnectionsTest, AClientThatStopsHalfwayHoldsOnlyItsOwnConnectionAndLosesItInTime) {
  start_server(quick_limits());
  RawClient half_request(port());
  // The head stops in the middle of a header with no blank line, so it never becomes a whole
  // request.
  half_request.send("GET /state HTTP/1.1\r\nHost: dev");
  RawClient half_preface(port());
  // Only the first 10 of the preface's 24 bytes.
  half_preface.send(H2_PREFACE.substr(0, 10));
  // Connects and sends nothing at all.
  RawClient silent(port());
  RawClient half_h2_frame(port());
  half_h2_frame.send(std::string(H2_PREFACE) + std::string("\x00\x00\x10\x01", 4));  // a HEADERS head, no more

  // These requests run on fresh connections while all four stalled clients still hold theirs.
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    const auto answer = get("/state", protocol);
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(answer.body, OFFLINE);
  }
  // None of them sent a whole request: they get no answer, only the end of their connection (the HTTP/2 one
  // after the server's SETTINGS).
  for (auto* stalled : {&half_request, &half_preface, &silent}) {
    const auto end = stalled->read_until_closed(ANSWER_WAIT);
    EXPECT_TRUE(end.closed);
    // Not one byte comes back to these three before the close.
    EXPECT_EQ(end.bytes, "");
  }
  const auto h2_end = half_h2_frame.read_until_closed(ANSWER_WAIT);
  EXPECT_TRUE(h2_end.closed);
  // Byte 3 of an HTTP/2 frame head is its type, and 4 is SETTINGS; the test asks nothing of what
  // follows.
  EXPECT_EQ(h2_end.bytes.substr(3, 1), "\x04");
}

TEST_F(ConnectionsTest, AKeptAliveConnectionIsClosedOnceItIdles) {
  start_server(quick_limits());
  RawClient http1(port());
  http1.send(STATE_REQUEST);
  const auto first = http1.read_until(whole_http1_answer, ANSWER_WAIT);
  EXPECT_TRUE(first.bytes.ends_with(OFFLINE));
  // No second request is sent, so the close has to come from the idle limit, not from the client.
  EXPECT_TRUE(http1.read_until_closed(ANSWER_WAIT).closed);

  RawClient http2(port());
  // A full preface and SETTINGS, then silence: no stream is ever opened.
  http2.send(std::string(H2_PREFACE) + H2_EMPTY_SETTINGS);
  const auto settings = http2.read_until_closed(ANSWER_WAIT);
  EXPECT_TRUE(settings.closed);
  EXPECT_GE(settings.bytes.size(), 9U);  // the server's SETTINGS came before the end
}

TEST_F(ConnectionsTest, AClientThatDoesNotReadItsAnswersLosesItsConnectionInTime) {
  start_server(quick_limits());
  // Far more answer bytes than the socket buffers of both sides hold, asked for at once and never read.
  constexpr int REQUESTS = 1500;
  std::string pipelined;
  // All 1500 requests go out in one send and no answer is read, so the server's writes stall once
  // the buffers fill.
  for (int i = 0; i < REQUESTS; ++i) pipelined += "GET /android-chrome-512x512.png HTTP/1.1\r\nHost: device\r\n\r\n";
  RawClient stalled(port());
  stalled.send(pipelined);
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    // Served while the stalled client's answers are still waiting to be written.
    EXPECT_EQ(get("/state", protocol).body, OFFLINE);
  }
  EXPECT_TRUE(stalled.wait_for_end_unread(ANSWER_WAIT));
  const auto end = stalled.read_until_closed(ANSWER_WAIT);
  EXPECT_TRUE(end.closed);
  // Each answer holds at least the file, so REQUESTS times its size is a lower bound on a full
  // delivery; fewer bytes means the server gave up first.
  EXPECT_LT(end.bytes.size(), REQUESTS * WEB_UI_FILES.find("android-chrome-512x512.png")->bytes.size());
}

TEST_F(ConnectionsTest, NewClientsWaitWhileTheConnectionsAreAtTheirLimit) {
  auto limits = quick_limits();
  // Two slots only, so the two silent clients below fill them.
  limits.max_connections = 2;
  start_server(limits);
  RawClient first(port());
  RawClient second(port());
  // Both slots are taken by clients that send nothing; the next client is served once their time is up.
  for (const auto protocol : BOTH_PROTOCOLS) {
    SCOPED_TRACE(protocol_name(protocol));
    const auto answer = get("/state", protocol);
    EXPECT_EQ(answer.status, 200U) << answer.error;
  }
  // Neither sends a byte, so both connections end on their time limit.
  EXPECT_TRUE(first.read_until_closed(ANSWER_WAIT).closed);
  EXPECT_TRUE(second.read_until_closed(ANSWER_WAIT).closed);
}

TEST_F(ConnectionsTest, ARequestHeadOverItsLimitEndsItsConnectionOnly) {
  start_server();
  RawClient large(port());
  // One 64 KiB header pushes the head past its limit while the request is otherwise valid, so only
  // its size can end it.
  large.send("GET /state HTTP/1.1\r\nHost: device\r\nX-Filler: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  const auto end = large.read_until_closed(ANSWER_WAIT);
  EXPECT_TRUE(end.closed);
  // No 200 OK anywhere in what came back.
  EXPECT_EQ(end.bytes.find("200 OK"), std::string::npos);
  // A new connection is still served, so only the oversized one ended.
  EXPECT_EQ(get("/state", Protocol::http1).status, 200U);
}

TEST_F(ConnectionsTest, ASecondServerOnTheSamePortReportsTheBindAndEnds) {
  start_server();
  // Same address, port and mode as the running server, so its bind collides.
  auto second = std::make_shared<const WebServer>("127.0.0.1", port(), mode_);
  // Captures stderr only from here on, after the first server has started.
  velmora::testing::CapturedStderr captured;
  // use_future turns the end of the start coroutine into a future the test can wait on.
  auto ended = asio::co_spawn(pool_, WebServer::start(second), asio::use_future);
  // Being ready within the wait shows start ended instead of going on to serve.
  ASSERT_EQ(ended.wait_for(ANSWER_WAIT), std::future_status::ready);
  const auto lines = captured.lines();
  EXPECT_EQ(lines, std::vector<std::string>{"error binding to 127.0.0.1:" + std::to_string(port()) +
                                            ": Address already in use"});
  // The first server still answers.
  EXPECT_EQ(get("/state", Protocol::http2).status, 200U);
}

}  // namespace
}  // namespace velmora::web_server::testing
