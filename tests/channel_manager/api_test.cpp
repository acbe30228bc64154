// The channel grants call against the cloud double over TLS.

#include "channel_manager/api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "parts/cc/program_log_hooks.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::channel_manager {
namespace {

using namespace std::chrono_literals;
using testing::CapturedStderr;
using testing::Reply;

// Each test writes an agent configuration, points a fresh ChannelApiClient at the TLS cloud double
// and blocks on a two-thread pool until get_channel_grants completes.
class ChannelGrantsCall : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  ChannelGrantsCall() {
    // These id and secret values reappear as the Agent-ID and Agent-Secret headers asserted below.
    dir_.write("default.yml", "agent_id: agent-1\nagent_secret: s3cret\n");
  }

  std::optional<std::vector<ChannelGrant>> fetch(std::chrono::milliseconds timeout = CHANNEL_GRANTS_TIMEOUT) {
    return fetch_from(cloud_.base_url(), timeout);
  }
  // The configuration is reread and a new client is built for each fetch, so no client state
  // carries between calls.
  std::optional<std::vector<ChannelGrant>> fetch_from(const std::string& base, std::chrono::milliseconds timeout) {
    ChannelApiClient client(parts::cc::channel_credentials(parts::config::AgentConfig(dir_.path() / "default.yml")),
                            base, timeout);
    // run_on blocks the test thread until the coroutine finishes on pool_.
    return testing::run_on(pool_, client.get_channel_grants());
  }
  void answer(Reply reply) { cloud_.route("GET", std::string(CHANNEL_GRANTS_PATH), std::move(reply)); }

  // Members are destroyed in reverse order: the pool stops before the cloud double and the
  // temporary directory go, and trust_ outlasts them all.
  testing::TempDir dir_;
  testing::CloudDouble cloud_;
  boost::asio::thread_pool pool_{2};
};

TEST_F(ChannelGrantsCall, SendsOneGetWithTheAgentsHeadersAndReadsTheGrantsInOrder) {
  // The first grant is in object form, carrying extra keys ("extra", "more") that must not stop
  // decoding. The second is in array form, [url, channelName, [type, programId]]. Both must decode
  // into equal structs in the order sent.
  answer(Reply::with(200, R"([
    {"url":"wss://broker/ws/a?token=x","channelName":"program-log-channel-a","extra":1,
     "channelType":{"type":"program-log-channel","programId":"a","more":[1]}},
    ["ws://broker:8080/b","program-log-channel-b",["program-log-channel","b"]]
  ])", {{"Content-Type", "application/json"}}));
  const auto grants = fetch();
  ASSERT_TRUE(grants);
  EXPECT_EQ(*grants, (std::vector<ChannelGrant>{
                         {"wss://broker/ws/a?token=x", "program-log-channel-a", {"program-log-channel", "a"}},
                         {"ws://broker:8080/b", "program-log-channel-b", {"program-log-channel", "b"}},
                     }));
  const auto requests = cloud_.requests();
  // Exactly one request reaches the double, so a successful call is never repeated.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/agent/authenticated/web-socket-channels");
  EXPECT_EQ(requests[0].body, "");
  // The comparison is on the whole list, so the client sends exactly these four headers in this
  // order, with Host carrying the double's actual port.
  EXPECT_EQ(requests[0].headers, (testing::HeaderList{{"Host", "127.0.0.1:" + std::to_string(cloud_.port())},
                                                      {"Accept", "application/json"},
                                                      {"Agent-ID", "agent-1"},
                                                      {"Agent-Secret", "s3cret"}}));
}

// An empty array is a successful answer: the optional holds an empty vector rather than nothing.
TEST_F(ChannelGrantsCall, AnEmptyArrayIsAnAnswer) {
  answer(Reply::with(200, "[]"));
  const auto grants = fetch();
  ASSERT_TRUE(grants);
  EXPECT_TRUE(grants->empty());
}

// Each row is one kind of failure. The call must return nothing and write exactly one stderr line
// containing the row's text.
TEST_F(ChannelGrantsCall, EachFailureIsOneErrorLineAndNoGrants) {
  struct Row {
    const char* name;
    Reply reply;
    std::string line;
  };
  // A valid grant comes before the faulty one, so one bad entry is shown to fail the whole list.
  const std::string grant = R"({"url":"wss://b/a","channelName":"n","channelType":{"type":"program-log-channel","programId":"a"}})";
  // The rows cover decode errors (wrong top-level type, missing field, duplicate key, array form
  // of the wrong length) and non-2xx statuses, whose bodies are logged as UTF-8: the declared
  // ISO-8859-1 charset is converted, and the invalid byte of a UTF-8 body is replaced.
  const Row rows[] = {
      {"object instead of array", Reply::with(200, "{}"),
       "ERROR: Failed to deserialize response: error decoding response body: invalid type: map, expected a sequence at "
       "line 1 column 1"},
      {"one grant without programId",
       Reply::with(200, "[" + grant + R"(,{"url":"u","channelName":"m","channelType":{"type":"t"}}])"),
       "ERROR: Failed to deserialize response: error decoding response body: missing field `programId` at line 1 "
       "column 155"},
      {"a key given twice", Reply::with(200, R"([{"url":"u","url":"v"}])"),
       "ERROR: Failed to deserialize response: error decoding response body: duplicate field `url` at line 1 column 17"},
      {"a short array form", Reply::with(200, R"([["u","n"]])"),
       "ERROR: Failed to deserialize response: error decoding response body: invalid length 2, expected struct "
       "ChannelGrant with 3 elements at line 1 column 10"},
      {"refused", Reply::with(401, "agent unknown", {{"Content-Type", "text/plain"}}),
       "ERROR: Get channel grants API call failed with status 401 Unauthorized: Response body: agent unknown"},
      {"latin-1 error body", Reply::with(503, "caf\xE9 ferm\xE9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}),
       "ERROR: Get channel grants API call failed with status 503 Service Unavailable: Response body: caf\xC3\xA9 "
       "ferm\xC3\xA9"},
      {"bad bytes in a UTF-8 error body", Reply::with(404, "no \xFF here"),
       "ERROR: Get channel grants API call failed with status 404 Not Found: Response body: no \xEF\xBF\xBD here"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row installs its own reply for the grants path before fetching.
    answer(row.reply);
    // Capture starts per row, so only that row's output is counted.
    CapturedStderr captured;
    EXPECT_FALSE(fetch());
    const auto lines = captured.lines();
    EXPECT_EQ(lines.size(), 1U);
    // With a wrong line count the text check is skipped, so lines[0] is never read from an empty
    // list.
    if (lines.size() != 1U) continue;
    EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
  }
}

TEST_F(ChannelGrantsCall, NoReplyWithinTheTimeOutOrNoPeerIsASendFailure) {
  // The double accepts the request but never replies, so the 300 ms timeout must end the call as a
  // send failure.
  cloud_.set_never_answer(true);
  {
    CapturedStderr captured;
    EXPECT_FALSE(fetch(300ms));
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("ERROR: Failed to send request: "), std::string::npos) << lines[0];
  }
  CapturedStderr captured;
  // No server is expected on port 1 of the loopback address, so the connection itself fails, with
  // the same message prefix.
  EXPECT_FALSE(fetch_from("https://127.0.0.1:1", CHANNEL_GRANTS_TIMEOUT));
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("ERROR: Failed to send request: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace velmora::channel_manager
