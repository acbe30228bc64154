/*
 * Helpers shared by the web-server tests: curl run as a child process and its output parsed, a
 * bare loopback socket for raw HTTP, labelled containers on the Docker Engine, and the
 * WebServerTest fixture. The fixture's constructor writes the config file and moves the process
 * into its temporary directory. start_server then spawns the server on pool_ and blocks until the
 * server reports its port, after which url and get aim curl at it. The server, set_mode and
 * TestContainers all run their work on pool_, and mode_ is shared with the server. The destructor
 * stops the pool, then restores the working directory.
 */
#include "web_server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

#include "support/docker_env.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "web_server/web_server.hpp"

namespace velmora::web_server::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts::cc::cc_global::ConnectionMode;

namespace {
// Longer than curl's own --max-time of 20 seconds, so curl normally times out and reports before
// the process limit ends it.
constexpr auto CURL_TIME_LIMIT = 30s;
const std::string CURL = "/usr/bin/curl";
constexpr auto LISTEN_WAIT = 10s;
}  // namespace

std::string protocol_name(Protocol protocol) { return protocol == Protocol::http1 ? "HTTP/1.1" : "h2c"; }

std::string expected_content_type(std::string_view path) {
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".html")) return "text/html";
  // Every other extension, ".ico" and ".svg" included, is expected as octet-stream.
  return "application/octet-stream";  // favicon.ico, vite.svg
}

CurlResult curl(const std::string& url, Protocol protocol, const std::vector<std::string>& extra) {
  velmora::testing::TempDir out;
  const auto body_file = out.path() / "body";
  // The body goes to a file, and -w prints three lines on standard output: status code, HTTP
  // version and Content-Type, the last one empty when the answer had none.
  std::vector<std::string> arguments{"-sS", "--max-time", "20", "-o", body_file.string(), "-w",
                                     "%{http_code}\\n%{http_version}\\n%{content_type}"};
  // h2c: HTTP/2 from the first byte, with no upgrade from HTTP/1.1.
  arguments.push_back(protocol == Protocol::http1 ? "--http1.1" : "--http2-prior-knowledge");
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.push_back(url);
  const auto finished = velmora::testing::run_to_end(CURL, arguments, {}, CURL_TIME_LIMIT);
  CurlResult result;
  result.exit_code = finished.status;
  result.error = finished.err;
  std::istringstream lines(finished.out);
  std::string status;
  std::getline(lines, status);
  std::getline(lines, result.http_version);
  std::getline(lines, result.content_type);
  // When no answer arrived, curl prints "000", which parses to status 0.
  result.status = static_cast<unsigned>(std::strtoul(status.c_str(), nullptr, 10));
  // No file exists when curl had no body to write, and body then stays empty.
  if (std::filesystem::exists(body_file)) result.body = velmora::testing::read_file(body_file);
  return result;
}

RawClient::RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect() failed");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process; the loop resends whatever a partial send left.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send() failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

RawClient::Received RawClient::read_until(const std::function<bool(const std::string&)>& done,
                                          std::chrono::milliseconds limit) {
  Received received;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> chunk{};
  // done is checked before every read, so a condition already met reads nothing; the time left is
  // recomputed each round, so the limit holds across many reads.
  while (!done(received.bytes)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watched{fd_, POLLIN, 0};
    // A poll timeout or interruption loops back, and the deadline check above ends the wait.
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    // recv returns 0 on an orderly close and a negative value on a reset; both count as closed.
    if (n <= 0) {
      received.closed = true;
      break;
    }
    received.bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return received;
}

TestContainers::TestContainers(boost::asio::thread_pool& pool) : pool_(pool) {
  velmora::testing::docker_test_env();  // throws with a hint when the test environment is not up
  auto client = docker::Client::from_local_defaults();
  if (!client) throw std::runtime_error(client.error().text());
  client_.emplace(std::move(*client));
}

TestContainers::~TestContainers() {
  // Removes every container that add named, started or not, running each removal on the pool.
  for (const auto& name : names_) velmora::testing::run_on(pool_, velmora::testing::remove_test_container(*client_, name));
}

void TestContainers::add(const std::string& suffix, const std::map<std::string, std::string>& labels, bool start) {
  const auto name = velmora::testing::test_container_name(suffix);
  // Recorded before creation, so the destructor also removes a container whose creation or start
  // threw partway.
  names_.push_back(name);
  // sleep 600 keeps the container running, so the Engine lists it among the running ones.
  velmora::testing::run_on(pool_, velmora::testing::create_test_container(*client_, name, {"sleep", "600"}, labels));
  if (!start) return;
  const auto started = velmora::testing::run_on(pool_, client_->request("POST", "/containers/" + name + "/start"));
  if (!started) throw std::runtime_error("cannot start " + name + ": " + started.error().text());
}

std::vector<std::string> TestContainers::running_in_listed_order() {
  const auto listed = velmora::testing::run_on(pool_, client_->request("GET", "/containers/json"));
  if (!listed) throw std::runtime_error(listed.error().text());
  std::vector<std::string> out;
  for (const auto& container : *listed) {
    // The Engine gives each name a leading "/", which is cut off before comparing with this
    // object's names; containers it did not add are skipped.
    const auto name = container["Names"][0].get<std::string>().substr(1);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) out.push_back(name);
  }
  return out;
}

bool RawClient::wait_for_end_unread(std::chrono::milliseconds limit) {
  // POLLRDHUP reports the peer's close without reading. POLLHUP and POLLERR are reported anyway
  // and count too, so a reset also returns true.
  pollfd watched{fd_, POLLRDHUP, 0};
  return ::poll(&watched, 1, static_cast<int>(limit.count())) > 0;
}

bool whole_http1_answer(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = bytes.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto field = head.find("content-length: ");
  // With no Content-Length, a complete head counts as the whole answer.
  if (field == std::string::npos) return true;
  // 16 is the length of "content-length: ". For example, a head ending at 40 with length 5 needs
  // 40 + 4 + 5 = 49 bytes.
  const auto length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
  return bytes.size() >= head_end + 4 + length;
}

std::string config_text(const std::optional<std::string>& device_name) {
  std::string text = "agent_id: agent-1\nagent_secret: s3cr3t\n";
  if (device_name) text += "device_name: \"" + *device_name + "\"\n";
  return text;
}

WebServerTest::WebServerTest()
    : mode_(pool_.get_executor(), ConnectionMode::Autonomous), previous_directory_(std::filesystem::current_path()) {
  // Every test starts with a config that has no device_name key.
  write_config(std::nullopt);
  // The server reads "config/default.yml" from the working directory, as the agent does.
  std::filesystem::current_path(dir_.path());
}

WebServerTest::~WebServerTest() {
  // The server runs until its run time goes: stopping the pool ends every connection with it.
  pool_.stop();
  pool_.join();
  // Restored only after join, once no server code can still be running in the temporary directory.
  std::filesystem::current_path(previous_directory_);
}

void WebServerTest::start_server(http::ServerLimits limits) {
  // Shared, so the callback copied into the server's options keeps the promise alive whatever the
  // order of destruction.
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  WebServerOptions options;
  options.limits = limits;
  options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
  // Port 0 lets the system pick a free port, and on_listening reports the one chosen.
  auto server = std::make_shared<const WebServer>("127.0.0.1", 0, mode_, std::move(options));
  asio::co_spawn(pool_, WebServer::start(std::move(server)), asio::detached);
  auto port = listening->get_future();
  // ASSERT in a void function returns from start_server alone, leaving port_ at 0 and the test
  // marked failed.
  ASSERT_EQ(port.wait_for(LISTEN_WAIT), std::future_status::ready) << "the web server did not start listening";
  port_ = port.get();
}

std::string WebServerTest::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// run_on waits for the change on the pool, so the next request already sees the new mode.
void WebServerTest::set_mode(ConnectionMode mode) { velmora::testing::run_on(pool_, mode_.set(mode)); }

void WebServerTest::write_config(const std::optional<std::string>& device_name) const {
  dir_.write("config/default.yml", config_text(device_name));
}

}  // namespace velmora::web_server::testing
