#pragma once
// Cloud calls of the agent against the HTTPS cloud double, with the log records each call wrote.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "parts/api/agent_api.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::api {

class CloudCallTest : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  void SetUp() override {
    logging::set_up(logging::Level::debug);
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\n");
  }
  void TearDown() override {
    logging::set_up(logging::Level::info);
  }

  AgentApi api_at(const std::string& base_url) const {
    return AgentApi(config::AgentConfig(dir_.path() / "config/default.yml"), base_url);
  }
  AgentApi api() const { return api_at(cloud_.base_url()); }

  // An address where nothing listens any more.
  static std::string dead_address() {
    testing::CloudDouble gone;
    return gone.base_url();
  }

  // Runs `work` to its end; the records it logged, as "LEVEL: message".
  template <typename T>
  auto logged(boost::asio::awaitable<T> work) {
    testing::CapturedStderr captured;
    if constexpr (std::is_void_v<T>) {
      testing::run_on(pool_, std::move(work));
      return records(captured);
    } else {
      auto result = testing::run_on(pool_, std::move(work));
      return std::pair<T, std::vector<std::string>>(std::move(result), records(captured));
    }
  }

  testing::TempDir dir_;
  testing::CloudDouble cloud_;
  testing::BlockingWorkPool pool_{2};

 private:
  static std::vector<std::string> records(testing::CapturedStderr& captured) {
    std::vector<std::string> out;
    for (const auto& line : captured.lines()) out.push_back(testing::log_record(line));
    return out;
  }
};

// The headers of a recorded request without "Host", which the HTTP layer adds.
inline testing::HeaderList headers_but_host(const testing::RecordedRequest& request) {
  testing::HeaderList out;
  for (const auto& header : request.headers)
    if (header.first != "Host") out.push_back(header);
  return out;
}

inline const testing::HeaderList AGENT_HEADERS = {{"Content-Type", "application/json"},
                                                  {"Accept", "application/json"},
                                                  {"Agent-Id", "agent-1"},
                                                  {"Agent-Secret", "s3cr3t"}};

}  // namespace velmora::parts::api
