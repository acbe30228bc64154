// What the HTTP/1.1 readers of outside bytes hold when the bytes never end: the web server's connections, the HTTP
// client and the Docker client, each fed a head, a chunk line, a trailer or a body that goes on and on. Every
// allocation of this executable is counted, so that a row sees the most the heap held while it ran.

#include <gtest/gtest.h>
#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/docker/client.hpp"
#include "platform/docker/endpoint.hpp"
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "support/endless_input.hpp"
#include "support/raw_peer.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace {

std::atomic<std::size_t> endless_heap_in_use{0};
std::atomic<std::size_t> endless_heap_peak{0};

void* endless_counted(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  const std::size_t bytes = malloc_usable_size(block);
  const std::size_t now = endless_heap_in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = endless_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !endless_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return block;
}

void endless_uncounted(void* block) noexcept {
  if (block == nullptr) return;
  endless_heap_in_use.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = endless_counted(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return endless_counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return endless_counted(size); }
void operator delete(void* block) noexcept { endless_uncounted(block); }
void operator delete[](void* block) noexcept { endless_uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { endless_uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { endless_uncounted(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { endless_uncounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { endless_uncounted(block); }

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The most each reader may hold, as its sources bound it: the read buffer at its limit (the head limit and one
// read more) and, for a moment, the smaller buffer it grew from; the body piece it hands on, or the request body
// that the server keeps.
constexpr std::size_t SERVER_HOLDS = 2 * (http::MAX_REQUEST_HEAD_BYTES + 4 * 1024) + http::MAX_REQUEST_BODY_BYTES;
constexpr std::size_t HTTP_CLIENT_HOLDS = ((256 + 64) + 256 + 64) * 1024;
constexpr std::size_t DOCKER_CLIENT_HOLDS = ((8 + 64) + 64 + 16) * 1024;
// What a row allocates besides: connections, parsers, coroutine frames, timers.
constexpr std::size_t HEAP_SLACK = 256 * 1024;
// A body limit as the tunnel sets one against a local service.
constexpr std::uint64_t CLIENT_BODY_LIMIT = 1024 * 1024;

enum class EndlessReader { server, http_client, docker_client };

struct EndlessRow {
  std::string name;
  EndlessReader reader;
  testing::EndlessInput input;
};

const std::string CHUNKED_REQUEST = "POST /state HTTP/1.1\r\nHost: device\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string CHUNKED_ANSWER = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string ONE_CHUNK = "1000\r\n" + std::string(0x1000, 'b') + "\r\n";

std::vector<EndlessRow> endless_rows() {
  std::vector<EndlessRow> rows = {
      {"server: head without end", EndlessReader::server, {"GET /state HTTP/1.1\r\nHost: device\r\nX-Long: ", "a"}},
      {"server: chunk line without end", EndlessReader::server, {CHUNKED_REQUEST + "1;ext=", "a"}},
      {"server: trailer without end", EndlessReader::server, {CHUNKED_REQUEST + "4\r\nbody\r\n0\r\nX-Trailer: ", "a"}},
      {"server: body without end", EndlessReader::server, {CHUNKED_REQUEST, ONE_CHUNK}},
      {"HTTP client: body without end", EndlessReader::http_client, {CHUNKED_ANSWER, ONE_CHUNK}},
  };
  // The Docker client sets no body limit: an Engine's stream may go on as long as it moves.
  for (const auto& [reader, who] : {std::pair{EndlessReader::http_client, "HTTP client: "}, std::pair{EndlessReader::docker_client, "Docker client: "}}) {
    rows.push_back({std::string(who) + "head without end", reader, {"HTTP/1.1 200 OK\r\nX-Long: ", "a"}});
    rows.push_back({std::string(who) + "chunk line without end", reader, {CHUNKED_ANSWER + "1;ext=", "a"}});
    rows.push_back({std::string(who) + "trailer without end", reader, {CHUNKED_ANSWER + "4\r\nbody\r\n0\r\nX-Trailer: ", "a"}});
  }
  return rows;
}

int endless_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// A server on loopback whose only bound in play is its size limits: a client has a minute to send its request.
class EndlessServer {
 public:
  EndlessServer() {
    http::ServerLimits limits;
    limits.request_read = 60s;
    auto bound = testing::run_on(pool_, http::Server::bind("127.0.0.1", 0, limits));
    if (!bound) throw std::runtime_error(bound.error());
    server_.emplace(std::move(bound).value());
    auto handler = [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse{200, "text/plain", "ok", std::nullopt};
    };
    asio::co_spawn(pool_, server_->serve(handler), asio::detached);
  }
  ~EndlessServer() {
    pool_.stop();
    pool_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  asio::thread_pool pool_{2};
  std::optional<http::Server> server_;
};

// Whether the reader's own failure is the one its limit gives; empty when it is, otherwise what it was.
struct ReaderOutcome {
  bool failed = false;
  std::string text;
};

asio::awaitable<ReaderOutcome> read_from_http_peer(http::Client& client, std::uint16_t port) {
  http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.timeout = 60s;
  request.body_limit = CLIENT_BODY_LIMIT;
  auto exchange = co_await client.open(std::move(request));
  if (!exchange) co_return ReaderOutcome{true, exchange.error().text()};
  auto read = co_await exchange->read_body_to([](std::string_view) -> Result<void, std::string> { return {}; });
  if (!read) co_return ReaderOutcome{true, read.error().text()};
  co_return ReaderOutcome{false, "the whole body was read"};
}

asio::awaitable<ReaderOutcome> read_from_engine(const docker::Client& client) {
  auto answer = co_await client.request("GET", "/containers/json");
  if (!answer) co_return ReaderOutcome{true, answer.error().debug()};
  co_return ReaderOutcome{false, "the answer was read"};
}

TEST(EndlessInput, EveryReaderEndsAtItsLimitHoldingNoMore) {
  for (const auto& row : endless_rows()) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    std::optional<EndlessServer> server;
    std::optional<testing::EndlessPeer> peer;
    std::size_t holds = 0;
    if (row.reader == EndlessReader::server) {
      server.emplace();
      holds = SERVER_HOLDS;
    } else if (row.reader == EndlessReader::http_client) {
      peer.emplace(row.input);
      holds = HTTP_CLIENT_HOLDS;
    } else {
      peer.emplace(row.input, dir.path() / "docker.sock");
      holds = DOCKER_CLIENT_HOLDS;
    }
    asio::thread_pool readers(1);
    http::Client http_client;
    const docker::Client docker_client(*docker::parse_endpoint("unix://" + (dir.path() / "docker.sock").string()), 60s);

    const std::size_t before = endless_heap_in_use.load();
    endless_heap_peak = before;
    std::optional<testing::EndlessEnd> end;
    ReaderOutcome outcome;
    if (row.reader == EndlessReader::server) {
      const int fd = endless_connect(server->port());
      ASSERT_GE(fd, 0);
      end = testing::write_endless(fd, row.input);
      ::close(fd);
    } else {
      outcome = testing::run_on(readers, row.reader == EndlessReader::http_client ? read_from_http_peer(http_client, peer->port())
                                                                          : read_from_engine(docker_client));
      end = peer->wait_for_end();
    }
    const std::size_t held = endless_heap_peak.load() - before;

    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->ended_by_reader) << "wrote " << end->written << " bytes and the reader took them all";
    EXPECT_LE(held, holds + HEAP_SLACK) << "after " << end->written << " bytes";
    if (row.reader != EndlessReader::server) {
      EXPECT_TRUE(outcome.failed) << outcome.text;
    }
    if (row.reader == EndlessReader::docker_client) {
      EXPECT_EQ(outcome.text.rfind("DockerConnectionError", 0), 0U) << outcome.text;
    }
  }
}

// ---- well-formed bodies that use what the limits leave room for ----

// `body` in chunks of `piece` bytes, each with an extension, one of them `long_extension` bytes long, then a
// trailer of `trailer_fields` fields.
std::string chunked_with_extras(const std::string& body, std::size_t piece, std::size_t long_extension,
                                int trailer_fields) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const auto part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx", part.size());
    out += size;
    out += at == 0 ? ";long=" + std::string(long_extension, 'x') : ";name=\"value\";flag";
    out += "\r\n" + part + "\r\n";
  }
  out += "0;last=1\r\n";
  for (int i = 0; i < trailer_fields; ++i) out += "X-Trailer-" + std::to_string(i) + ": " + std::string(100, 't') + "\r\n";
  return out + "\r\n";
}

std::string patterned_body(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
  return out;
}

TEST(ChunkedBodiesWithExtensions, PassWholeThroughEveryReader) {
  asio::thread_pool pool(2);
  {
    SCOPED_TRACE("server");
    EndlessServer server;
    const int fd = endless_connect(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = CHUNKED_REQUEST + chunked_with_extras(patterned_body(60 * 1024), 1000, 8 * 1024, 40);
    ASSERT_TRUE(testing::send_all(fd, request));
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\nok") == std::string::npos) {
      const auto got = ::recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer;
  }
  {
    SCOPED_TRACE("HTTP client");
    const std::string body = patterned_body(4 * 1024 * 1024);
    const std::string answer = CHUNKED_ANSWER + chunked_with_extras(body, 100 * 1024, 128 * 1024, 600);
    testing::RawPeer peer([&](const std::string&) { return answer; });
    http::Client client;
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
    request.body_limit = 2 * body.size();
    const auto response = testing::run_on(pool, client.send(std::move(request)));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->body.size(), body.size());
    EXPECT_TRUE(response->body == body);
  }
  {
    SCOPED_TRACE("Docker client");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 5000; ++i) list.push_back({{"Id", std::to_string(i)}, {"Names", {"/program-" + std::to_string(i)}}});
    const std::string answer = CHUNKED_ANSWER + chunked_with_extras(list.dump(), 16 * 1024, 32 * 1024, 100);
    testing::RawPeer peer([&](const std::string&) { return answer; });
    const docker::Client client(*docker::parse_endpoint("tcp://127.0.0.1:" + std::to_string(peer.port())));
    const auto listed = testing::run_on(pool, client.request("GET", "/containers/json"));
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_TRUE(*listed == list);
  }
}

}  // namespace
}  // namespace velmora
