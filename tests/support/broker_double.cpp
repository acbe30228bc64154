/*
 * Starts the Python broker double as a child process and learns its WebSocket and control ports
 * from a READY line it writes to standard error. It then opens one blocking TCP socket to the
 * control port. Every operation sends one JSON line over that socket and reads one JSON line back;
 * any reply carrying "error" becomes an exception. State replies are parsed into BrokerConnection
 * records. wait_for long-polls the double with the version of the last state it saw. The
 * constructor must finish before any command is sent, because command uses both process_ and
 * control_.
 */
#include "support/broker_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/base64.hpp"

namespace velmora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 20s;
constexpr auto ANSWER_TIMEOUT = 10s;
// This must stay below ANSWER_TIMEOUT: otherwise a long poll of the double could outlast the
// socket's receive timeout, and command would throw.
constexpr std::chrono::milliseconds LONGEST_WAIT = 5s;
const char* const python = "/usr/bin/python3";  // Debian's, which has python3-websockets

int connect_control(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the broker double's control port");
  }
  // SO_RCVTIMEO makes recv in command fail after 10 s instead of blocking forever, and that
  // failure raises the "did not answer" exception.
  timeval limit{static_cast<time_t>(ANSWER_TIMEOUT.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// at() throws when a key is missing; only "data" and "code" are optional in a frame, and each
// header is a two-element array of name and value.
BrokerConnection connection_from(const json& j) {
  BrokerConnection c;
  c.id = j.at("id").get<int>();
  c.target = j.at("path").get<std::string>();
  for (const auto& header : j.at("headers")) c.headers.emplace_back(header.at(0), header.at(1));
  c.open = j.at("open").get<bool>();
  c.rejected = j.at("rejected").get<int>();
  for (const auto& f : j.at("frames")) {
    BrokerFrame frame;
    frame.type = f.at("type").get<std::string>();
    frame.length = f.at("length").get<std::size_t>();
    if (f.contains("data")) frame.data = f.at("data").get<std::string>();
    if (f.contains("code")) frame.close_code = f.at("code").get<int>();
    c.frames.push_back(std::move(frame));
  }
  return c;
}

}  // namespace

// Copies of the frames of one type, in the order they were recorded; the vector is empty when
// there are none.
std::vector<BrokerFrame> BrokerConnection::frames_of(const std::string& type) const {
  std::vector<BrokerFrame> found;
  for (const auto& frame : frames) {
    if (frame.type == type) found.push_back(frame);
  }
  return found;
}

BrokerDouble::BrokerDouble() : BrokerDouble(Options{}) {}

BrokerDouble::BrokerDouble(Options options) : tls_(options.tls) {
  std::vector<std::string> arguments{std::string(CORVANE_TEST_DOUBLES_DIR) + "/broker_double.py", "--port",
                                     std::to_string(options.port)};
  if (tls_) {
    // A certificate given in the options wins; a null pointer selects the shared authority's
    // loopback certificate.
    const auto& certificate = options.certificate != nullptr ? *options.certificate : TestCa::shared().loopback();
    arguments.insert(arguments.end(), {"--cert", certificate.certificate.string(), "--key", certificate.key.string()});
  }
  process_ = std::make_unique<ChildProcess>(python, arguments, ProcessOptions{});
  // The first number is the WebSocket port and the second is the control port; both are 0 in the
  // script's arguments only when any free port was requested.
  const std::regex ready(R"(READY (\d+) (\d+))");
  int ws_port = 0;
  int control_port = 0;
  // The predicate returns true on the first line that matches, so the ports are filled in before
  // `started` is checked.
  const bool started = process_->wait_for_stderr(
      [&](const std::string& line) {
        std::smatch match;
        if (!std::regex_search(line, match, ready)) return false;
        ws_port = std::stoi(match[1]);
        control_port = std::stoi(match[2]);
        return true;
      },
      START_TIMEOUT);
  if (!started) throw std::runtime_error("the broker double did not start: " + process_->stderr_text());
  port_ = static_cast<std::uint16_t>(ws_port);
  // The control port is known only from the READY line, so connecting must follow the start-up
  // wait.
  control_ = connect_control(static_cast<std::uint16_t>(control_port));
}

BrokerDouble::~BrokerDouble() {
  // control_ stays -1 unless connect_control succeeded; process_ is released by its unique_ptr
  // after this body runs.
  if (control_ >= 0) ::close(control_);
}

std::string BrokerDouble::base() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_); }

std::string BrokerDouble::command(const std::string& json_line) {
  const std::string line = json_line + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // The loop resends the remainder after a partial send and retries on EINTR. MSG_NOSIGNAL turns
    // a write to a dead double into an exception instead of a SIGPIPE that would kill the test
    // process.
    const ssize_t n = ::send(control_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("broker double control write failed");
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char c = 0;
  for (;;) {
    // Bytes are read one at a time up to the newline, so nothing after this answer is consumed and
    // the next command reads only its own reply.
    const ssize_t n = ::recv(control_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("broker double did not answer: " + process_->stderr_text());
    if (c == '\n') break;
    answer += c;
  }
  const auto reply = json::parse(answer);
  if (reply.contains("error")) throw std::runtime_error("broker double: " + reply.at("error").get<std::string>());
  // On success the raw line is returned, and callers parse it again when they need fields.
  return answer;
}

namespace {

BrokerState connections_of(const json& reply) {
  BrokerState connections;
  for (const auto& c : reply.at("connections")) connections.push_back(connection_from(c));
  return connections;
}

}  // namespace

BrokerState BrokerDouble::state() { return connections_of(json::parse(command(R"({"op":"state"})"))); }

std::optional<BrokerState> BrokerDouble::wait_for(const std::function<bool(const BrokerState&)>& done,
                                                  std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + timeout;
  // The first request is a plain state query, so a condition that already holds returns at once.
  auto reply = json::parse(command(R"({"op":"state"})"));
  for (;;) {
    auto current = connections_of(reply);
    // done is checked before the deadline, so a state that satisfies it is returned even when it
    // arrives just at the limit.
    if (done(current)) return current;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The double answers on its next change, so the wait costs nothing while nothing happens; a wait longer than
    // the control socket's answer time is taken in parts.
    const auto part = std::min(left, LONGEST_WAIT);
    reply = json::parse(command(json{{"op", "state"}, {"after", reply.at("version")}, {"timeout_ms", part.count()}}.dump()));
  }
}

void BrokerDouble::send_text(int connection, const std::string& text) {
  command(json{{"op", "send"}, {"conn", connection}, {"text", text}}.dump());
}
void BrokerDouble::ping(int connection, const std::string& payload) {
  command(json{{"op", "ping"}, {"conn", connection}, {"data", payload}}.dump());
}
void BrokerDouble::close(int connection, int code, const std::string& reason) {
  command(json{{"op", "close"}, {"conn", connection}, {"code", code}, {"reason", reason}}.dump());
}
void BrokerDouble::abort(int connection) { command(json{{"op", "abort"}, {"conn", connection}}.dump()); }
void BrokerDouble::abort_after(int connection, int frames) {
  command(json{{"op", "abort_after"}, {"conn", connection}, {"frames", frames}}.dump());
}
void BrokerDouble::answer_pings(bool enabled) { command(json{{"op", "answer_pings"}, {"enabled", enabled}}.dump()); }
void BrokerDouble::reject_handshakes(int status) { command(json{{"op", "reject"}, {"status", status}}.dump()); }

// The id is inserted as written, so it must contain no character that JSON would need escaped; the
// base64 payload never does.
std::string command_envelope(const std::string& id, const std::string& payload_text) {
  return R"({"messageId":")" + id + R"(","payload":")" + base64::encode(payload_text) + R"(","publishTime":"x"})";
}

}  // namespace velmora::testing
