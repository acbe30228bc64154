// Requests per second of the local web server's "/state" and "/index.html" against nginx serving the same bytes,
// on the same machine in the same run: over HTTP/1.1 with keep-alive (wrk) and over h2c (h2load). Each pair is
// measured back to back and printed with its ratio. Needs wrk, h2load and nginx (benchmarks/web-server-benchmark
// installs them).
//
//   build/web_server_benchmark [seconds] [connections] [server threads]
//
// The server runs as the agent runs it, on one event-loop thread, against nginx with one worker process, unless
// a thread count is given: then on that many threads against as many workers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "web_server/ui_files.hpp"
#include "web_server/web_server.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts::cc::cc_global::ConnectionMode;
using parts::cc::cc_global::SharedConnectionMode;

constexpr std::string_view STATE_DOCUMENT = R"({"state":"offline"})";
constexpr int H2_STREAMS_PER_CONNECTION = 10;
const std::string WRK = "/usr/bin/wrk";
const std::string H2LOAD = "/usr/bin/h2load";
const std::string NGINX = "/usr/sbin/nginx";

struct Settings {
  int seconds = 10;
  int connections = 64;
  unsigned server_threads = 1;
  unsigned load_threads = std::max(1U, std::thread::hardware_concurrency() / 2);
};

// A port that was free a moment ago, for nginx's configuration.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nginx with one port for HTTP/1.1 and one for h2c (nginx 1.22 cannot serve both on one cleartext port), as many
// workers as the agent has threads, serving the same bytes; stopped with its process group.
class Nginx {
 public:
  explicit Nginx(unsigned workers) : http1_port_(free_port()), http2_port_(free_port()) {
    const auto root = dir_.path() / "root";
    dir_.write("root/index.html", std::string(web_server::WEB_UI_FILES.find("index.html")->bytes));
    dir_.write("root/state", std::string(STATE_DOCUMENT));
    const auto config = dir_.write(
        "nginx.conf",
        "daemon off;\nmaster_process on;\nuser root;\nworker_processes " + std::to_string(workers) +
            ";\npid " + (dir_.path() / "nginx.pid").string() + ";\nerror_log stderr warn;\n"
            "events { worker_connections 4096; }\n"
            "http {\n  access_log off;\n  server_tokens off;\n  etag off;\n  sendfile on;\n  tcp_nodelay on;\n"
            "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
            "  server { listen 127.0.0.1:" + std::to_string(http1_port_) + "; root " + root.string() + "; }\n"
            "  server { listen 127.0.0.1:" + std::to_string(http2_port_) + " http2; root " + root.string() + "; }\n"
            "}\n");
    process_ = std::make_unique<testing::ChildProcess>(
        NGINX, std::vector<std::string>{"-p", dir_.path().string(), "-c", config.string()}, testing::ProcessOptions{});
    if (!testing::eventually([&] { return accepts(http1_port_) && accepts(http2_port_); }, 10s)) {
      throw std::runtime_error("nginx did not start: " + process_->stderr_text());
    }
  }

  std::uint16_t http1_port() const { return http1_port_; }
  std::uint16_t http2_port() const { return http2_port_; }

 private:
  testing::TempDir dir_;
  std::uint16_t http1_port_;
  std::uint16_t http2_port_;
  std::unique_ptr<testing::ChildProcess> process_;
};

double number_after(const std::string& text, const std::regex& pattern, const std::string& tool) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) throw std::runtime_error(tool + " printed no rate:\n" + text);
  return std::stod(match[1].str());
}

double wrk_rate(const Settings& settings, const std::string& url) {
  const auto finished = testing::run_to_end(
      WRK,
      {"-t", std::to_string(settings.load_threads), "-c", std::to_string(settings.connections), "-d",
       std::to_string(settings.seconds) + "s", url},
      {}, std::chrono::seconds(settings.seconds + 60));
  if (finished.status != 0) throw std::runtime_error("wrk failed: " + finished.err);
  if (finished.out.find("Non-2xx") != std::string::npos || finished.out.find("Socket errors") != std::string::npos) {
    throw std::runtime_error("wrk saw failures:\n" + finished.out);
  }
  return number_after(finished.out, std::regex(R"(Requests/sec:\s+([0-9.]+))"), "wrk");
}

double h2load_rate(const Settings& settings, const std::string& url) {
  const auto finished = testing::run_to_end(
      H2LOAD,
      {"-t", std::to_string(settings.load_threads), "-c", std::to_string(settings.connections), "-m",
       std::to_string(H2_STREAMS_PER_CONNECTION), "-D", std::to_string(settings.seconds), url},
      {}, std::chrono::seconds(settings.seconds + 60));
  if (finished.status != 0) throw std::runtime_error("h2load failed: " + finished.err);
  const std::regex failed(R"(requests: \d+ total, \d+ started, \d+ done, \d+ succeeded, (\d+) failed)");
  if (number_after(finished.out, failed, "h2load") > 0) throw std::runtime_error("h2load saw failures:\n" + finished.out);
  return number_after(finished.out, std::regex(R"(finished in [0-9.]+s, ([0-9.]+) req/s)"), "h2load");
}

void run(const Settings& settings) {
  // One thread is the agent's own run time: an io_context whose concurrency hint lets it skip its locking.
  asio::io_context context(static_cast<int>(settings.server_threads));
  auto keep_running = asio::make_work_guard(context);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < settings.server_threads; ++i) threads.emplace_back([&context] { context.run(); });
  SharedConnectionMode mode(context.get_executor(), ConnectionMode::Autonomous);
  std::promise<std::uint16_t> listening;
  web_server::WebServerOptions options;
  options.on_listening = [&listening](std::uint16_t port) { listening.set_value(port); };
  auto server = std::make_shared<const web_server::WebServer>("127.0.0.1", 0, mode, std::move(options));
  asio::co_spawn(context, web_server::WebServer::start(std::move(server)), asio::detached);
  auto bound = listening.get_future();
  if (bound.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the web server did not start");
  const std::uint16_t agent_port = bound.get();
  Nginx nginx(settings.server_threads);

  std::printf("%d s per run, %d connections (h2c: %d streams each), %u server threads, %u load threads\n\n",
              settings.seconds, settings.connections, H2_STREAMS_PER_CONNECTION, settings.server_threads,
              settings.load_threads);
  std::printf("%-12s %-9s %14s %14s %8s\n", "path", "protocol", "agent req/s", "nginx req/s", "ratio");
  const auto at = [](std::uint16_t port, const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };
  struct Case {
    const char* agent_path;
    const char* nginx_path;
    bool http2;
  };
  for (const Case& c : {Case{"/state", "/state", false}, Case{"/index.html", "/index.html", false},
                        Case{"/state", "/state", true}, Case{"/index.html", "/index.html", true}}) {
    const double agent = c.http2 ? h2load_rate(settings, at(agent_port, c.agent_path))
                                 : wrk_rate(settings, at(agent_port, c.agent_path));
    const double reference = c.http2 ? h2load_rate(settings, at(nginx.http2_port(), c.nginx_path))
                                     : wrk_rate(settings, at(nginx.http1_port(), c.nginx_path));
    std::printf("%-12s %-9s %14.0f %14.0f %8.2f\n", c.agent_path, c.http2 ? "h2c" : "HTTP/1.1", agent, reference,
                agent / reference);
    std::fflush(stdout);
  }
  keep_running.reset();
  context.stop();
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  velmora::Settings settings;
  if (argc > 1) settings.seconds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) settings.connections = std::max(1, std::atoi(argv[2]));
  if (argc > 3) settings.server_threads = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
  try {
    velmora::run(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
