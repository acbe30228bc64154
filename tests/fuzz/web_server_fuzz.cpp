// The local web server's handling of what a client sends: the bytes of one connection (HTTP/1.1 requests, or
// the HTTP/2 preface and frames) written to the real server over loopback, then the client's half of the
// connection closed and the answer read until the server closes its half.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <future>

#include "fuzz_support.hpp"
#include "web_server/web_server.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// How long a connection may take once the client has sent everything; a server that holds it longer is hung.
constexpr int CLOSE_WAIT_MS = 5000;

std::uint16_t server_port = 0;

void start_server() {
  // Never freed: connections end with the process.
  static auto* pool = new asio::thread_pool(1);
  static parts::cc::cc_global::SharedConnectionMode mode(pool->get_executor(),
                                                         parts::cc::cc_global::ConnectionMode::Online);
  std::promise<std::uint16_t> listening;
  web_server::WebServerOptions options;
  // Short bounds: a request left unfinished costs at most this long.
  options.limits.request_read = 1s;
  options.limits.idle = 1s;
  options.limits.write = 1s;
  options.on_listening = [&listening](std::uint16_t port) { listening.set_value(port); };
  auto server = std::make_shared<const web_server::WebServer>("127.0.0.1", 0, mode, std::move(options));
  asio::co_spawn(*pool, web_server::WebServer::start(std::move(server)), asio::detached);
  server_port = listening.get_future().get();
}

}  // namespace

void velmora::fuzz::set_up() {
  // "/apps" asks the Docker Engine: none answers here, so the answer is a quick 500.
  fuzz::no_docker_engine();
  start_server();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CORVANE_FUZZ_CHECK(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  CORVANE_FUZZ_CHECK(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
  // The server may close before it has read everything; what it did not read is lost, as with any client.
  for (std::size_t sent = 0; sent < size;) {
    const auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::array<char, 16384> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_WAIT_MS);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The server's own bounds end every connection well before this.
    CORVANE_FUZZ_CHECK(left > 0);
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(left)) <= 0) continue;
    if (::recv(fd, buffer.data(), buffer.size(), 0) <= 0) break;
  }
  ::close(fd);
  return 0;
}
