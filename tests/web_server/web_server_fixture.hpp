#pragma once
// A running WebServer on loopback for tests, in a working directory of its own with "config/default.yml", and
// the real curl as its client.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "platform/docker/client.hpp"
#include "platform/http/server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::web_server::testing {

using velmora::testing::ScopedEnv;

enum class Protocol { http1, http2 };
inline constexpr Protocol BOTH_PROTOCOLS[] = {Protocol::http1, Protocol::http2};
std::string protocol_name(Protocol protocol);

struct CurlResult {
  int exit_code = -1;
  unsigned status = 0;
  std::string http_version;  // "1.1" or "2"
  std::string content_type;  // empty when the answer had none
  std::string body;
  std::string error;  // curl's standard error
};

// The "Content-Type" that the server gives a built-in file.
std::string expected_content_type(std::string_view path);

// Runs curl against `url`; `extra` goes before the URL.
CurlResult curl(const std::string& url, Protocol protocol, const std::vector<std::string>& extra = {});

// A bare TCP client on loopback, for clients that misbehave: half a request, silence, many at once.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server ended the connection (or reset it)
  };
  // Reads until `done(bytes so far)`, the end of the connection, or `limit`, whichever comes first.
  Received read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);
  Received read_until_closed(std::chrono::milliseconds limit) {
    return read_until([](const std::string&) { return false; }, limit);
  }
  // Waits, reading nothing, until the server ends or resets the connection; false after `limit`.
  bool wait_for_end_unread(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// Running containers of the local test image with the labels a test gives them, on the real Docker Engine;
// removed when it goes.
class TestContainers {
 public:
  explicit TestContainers(boost::asio::thread_pool& pool);
  ~TestContainers();
  TestContainers(const TestContainers&) = delete;
  TestContainers& operator=(const TestContainers&) = delete;

  // Creates "corvane-test-<pid>-<suffix>" and, unless told otherwise, starts it.
  void add(const std::string& suffix, const std::map<std::string, std::string>& labels, bool start = true);

  // The names of these containers in the order the Engine lists the running ones.
  std::vector<std::string> running_in_listed_order();

 private:
  boost::asio::thread_pool& pool_;
  std::optional<docker::Client> client_;
  std::vector<std::string> names_;
};

// Whether `bytes` hold one whole HTTP/1.1 answer (its head and Content-Length bytes of body).
bool whole_http1_answer(const std::string& bytes);

// The config file's text for a device name (none: no "device_name" key).
std::string config_text(const std::optional<std::string>& device_name);

class WebServerTest : public ::testing::Test {
 protected:
  WebServerTest();
  ~WebServerTest() override;

  // Starts the server on 127.0.0.1 and a free port; waits until it listens.
  void start_server(http::ServerLimits limits = {});

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  CurlResult get(const std::string& path, Protocol protocol, const std::vector<std::string>& extra = {}) const {
    return curl(url(path), protocol, extra);
  }
  void set_mode(parts::cc::cc_global::ConnectionMode mode);
  void write_config(const std::optional<std::string>& device_name) const;

  boost::asio::thread_pool pool_{4};
  parts::cc::cc_global::SharedConnectionMode mode_;
  velmora::testing::TempDir dir_;

 private:
  std::filesystem::path previous_directory_;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::web_server::testing
