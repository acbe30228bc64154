// The built agent's local web server: started after the version record on the configured port, and a port
// already taken ends only the web server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::ChildProcess;
using testing::default_agent_in;
using testing::TempDir;
using namespace std::chrono_literals;

// A TCP socket on all interfaces; listening, or only bound long enough to learn a free port.
class Port {
 public:
  // The address is zero-initialised, so port 0 is bound and the kernel picks a free port;
  // getsockname then reads back the number it chose. Any failing call throws.
  explicit Port(bool keep_listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (keep_listening && ::listen(fd_, 4) != 0)) {
      throw std::runtime_error("cannot bind a port");
    }
    // sin_port is in network byte order.
    number_ = ntohs(address.sin_port);
    // For a port that is only probed, the socket is closed at once so the agent can bind the
    // number; fd_ is set to -1 so the destructor does not close it again.
    if (!keep_listening) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Port() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so two objects can never close the same descriptor.
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  std::uint16_t number() const { return number_; }

 private:
  int fd_;
  std::uint16_t number_ = 0;
};

// -sS keeps curl quiet but still prints its errors, and protocol chooses the HTTP version. A
// failure returns a "curl failed:" text with curl's error, so equality checks print the reason
// instead of an empty body.
std::string curl(std::uint16_t port, const std::string& path, const std::string& protocol) {
  const auto result = testing::run_to_end(
      "/usr/bin/curl", {"-sS", "--max-time", "10", protocol, "http://127.0.0.1:" + std::to_string(port) + path}, {});
  return result.status == 0 ? result.out : "curl failed: " + result.err;
}

TEST(AgentWebServer, ServesTheLauncherOnTheConfiguredPortAfterTheVersionRecord) {
  // The temporary Port is destroyed at the end of this statement, so the number it learned is free
  // again when the agent starts.
  const std::uint16_t port = Port(false).number();
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\nhttp_port: " + std::to_string(port) + "\n");
  ChildProcess child(CORVANE_AGENT_BINARY, {}, default_agent_in(dir));
  ASSERT_TRUE(child.wait_for_stderr_containing("Agent version 1.0.21", 60s)) << child.stderr_text();
  // No cloud answers here: the agent stays autonomous, and says so.
  std::string state;
  // The server starts after the version record, so /state is polled for up to 10 s; state keeps
  // the last answer for the failure message.
  EXPECT_TRUE(testing::eventually(
      [&] { return (state = curl(port, "/state", "--http1.1")) == R"({"state":"offline"})"; }, 10s))
      << state;
  // The same answer over HTTP/2 without an upgrade shows the server speaks both protocol versions
  // on one port.
  EXPECT_EQ(curl(port, "/state", "--http2-prior-knowledge"), R"({"state":"offline"})");
  EXPECT_NE(curl(port, "/", "--http1.1").find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(child.stderr_count("error binding to"), 0U) << child.stderr_text();
}

TEST(AgentWebServer, APortAlreadyTakenEndsOnlyTheWebServer) {
  // Kept listening for the whole test, so the agent's bind on this number must fail.
  const Port taken(true);
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\nhttp_port: " + std::to_string(taken.number()) + "\n");
  ChildProcess child(CORVANE_AGENT_BINARY, {}, default_agent_in(dir));
  // The bind error must be a whole stderr line naming the wildcard address and the port.
  const std::string report = "error binding to 0.0.0.0:" + std::to_string(taken.number()) + ": Address already in use";
  ASSERT_TRUE(child.wait_for_stderr([&](const std::string& line) { return line == report; }, 60s))
      << child.stderr_text();
  // Still alive 2 s after the bind error: only the web server has ended.
  EXPECT_FALSE(child.wait_for_exit(2s).has_value()) << "the agent keeps running";
}

}  // namespace
}  // namespace velmora
