/*
 * Tests of the build report calls, run against a cloud double that records every request it gets.
 * Each test routes a reply per path and calls add_log_to_build_deployment or a mark_ function with
 * an AgentApi factory. It then checks, through logged(), the result and the log records, and after
 * that the recorded requests: their targets, bodies and headers. The factory counts in made_ how
 * many AgentApi values were built, so a test can tell when a second post went out on a client of
 * its own.
 */
#include "parts/api/add_build_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "cloud_call_fixture.hpp"

namespace velmora::parts::api::add_build_log {
namespace {

using testing::RecordedRequest;
using testing::Reply;

// The targets requests are routed and compared by; the two status paths differ only in their last
// segment.
constexpr const char* ADD_LOG = "/agent/authenticated/builds/add-log";
constexpr const char* FAILED = "/agent/authenticated/builds/set-status/failed";
constexpr const char* COMPLETED = "/agent/authenticated/builds/set-status/completed";

// Fixture that counts the AgentApi values its factories build and lists the targets cloud_
// received.
class BuildReportTest : public CloudCallTest {
 protected:
  // Each call of the factory is one report's own AgentApi; `bases` says where the n-th one points (the last
  // entry for every later one), by default at the cloud double.
  AgentApiFactory factory(std::vector<std::string> bases = {}) {
    // The lambda captures this, so it must not outlive the fixture; with bases {A, B}, calls 0, 1
    // and 2 point at A, B and B, since the index is std::min(n, 1).
    return [this, bases = std::move(bases)] {
      // made_ is shared by every factory of one test and never reset, so counts add up across
      // calls in the same test.
      const std::size_t n = made_++;
      if (bases.empty()) return api();
      return api_at(bases[std::min(n, bases.size() - 1)]);
    };
  }
  // Targets in the order cloud_ received them.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) out.push_back(request.target);
    return out;
  }
  // The headers of a POST: the agent's four, then the body's length.
  static testing::HeaderList post_headers(const std::string& body) {
    // Compared as an ordered list, so Content-Length must come after the agent headers, with the
    // body's byte count as its value.
    auto headers = AGENT_HEADERS;
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return headers;
  }

  std::atomic<std::size_t> made_{0};
};

// One accepted info line: a single POST whose members come in the order buildId, buildLogType,
// message, with "[Agent] " put before the text.
TEST_F(BuildReportTest, AnInfoLineIsPostedAsACompactRecordInDeclaredOrder) {
  cloud_.route("POST", ADD_LOG, Reply::with(200));
  auto [result, records] = logged(add_log_to_build_deployment("b-42", "Pulling image", false, factory()));
  EXPECT_TRUE(result);
  EXPECT_EQ(records, std::vector<std::string>{"INFO: Informed cloud of build log message: Pulling image"});

  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string body = R"({"buildId":"b-42","buildLogType":"info","message":"[Agent] Pulling image"})";
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, ADD_LOG);
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(headers_but_host(requests[0]), post_headers(body));
  EXPECT_EQ(made_, 1u);
}

TEST_F(BuildReportTest, TextIsEscapedByTheJsonWriterAfterThePrefix) {
  cloud_.route("POST", ADD_LOG, Reply::with(200));
  const std::string text = "say \"hi\" to C:\\dir\nnext\tline \xc3\xbc \x01";
  auto [result, records] = logged(add_log_to_build_deployment("b-1", text, false, factory()));
  EXPECT_TRUE(result);
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] say \"hi\" to C:\\dir\nnext\tline )"
            "\xc3\xbc"
            R"( \u0001"})");
}

// paths are the targets expected in order; records are the log messages expected, also in order.
struct LineCase {
  const char* name;
  bool is_error;
  Reply add_log;
  Reply failed;
  std::vector<std::string> paths;
  std::vector<std::string> records;
};

TEST_F(BuildReportTest, OnlyAnAcceptedErrorLineMarksTheBuildAsFailed) {
  const std::string text = "Image pull failed";
  const std::string informed = "INFO: Informed cloud of build log message: " + text;
  // Only a 200 counts as accepted, so 204 is refused too; a refusal record reads "status, body:
  // text"; the failed post follows only an error line whose log post got 200, and its own refusal
  // does not change the result.
  const LineCase cases[] = {
      {"info accepted", false, Reply::with(200), Reply::with(200), {ADD_LOG}, {informed}},
      {"info refused", false, Reply::with(500, "boom"), Reply::with(200), {ADD_LOG},
       {"ERROR: Could not inform cloud of build log message; 500, boom: " + text}},
      {"error accepted", true, Reply::with(200, "ok"), Reply::with(200), {ADD_LOG, FAILED},
       {informed, "INFO: Informed cloud of build deployment failure."}},
      {"error accepted, failure refused", true, Reply::with(200), Reply::with(503, "down"), {ADD_LOG, FAILED},
       {informed, "ERROR: Could not inform cloud of build deployment failure; 503, down."}},
      {"error refused", true, Reply::with(500, "boom"), Reply::with(200), {ADD_LOG},
       {"ERROR: Could not inform cloud of build log message; 500, boom: " + text}},
      {"error answered 204", true, Reply::with(204), Reply::with(200), {ADD_LOG},
       {"ERROR: Could not inform cloud of build log message; 204, : " + text}},
      {"error unauthorised", true, Reply::with(401, R"({"message":"no"})"), Reply::with(200), {ADD_LOG},
       {"ERROR: Could not inform cloud of build log message; 401, {\"message\":\"no\"}: " + text}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh double per case, so neither routes nor recorded requests carry over from one case to
    // the next.
    testing::CloudDouble cloud;
    cloud.route("POST", ADD_LOG, c.add_log);
    cloud.route("POST", FAILED, c.failed);
    auto [result, records] =
        logged(add_log_to_build_deployment("b-7", text, c.is_error, factory({cloud.base_url()})));
    EXPECT_TRUE(result);
    EXPECT_EQ(records, c.records);
    auto requests = cloud.requests();
    std::vector<std::string> paths;
    for (const auto& request : requests) paths.push_back(request.target);
    EXPECT_EQ(paths, c.paths);
    // The guards keep the indexing within what was actually received when a case expects fewer
    // requests.
    if (requests.size() < 1) continue;
    const std::string type = c.is_error ? "error" : "info";
    EXPECT_EQ(requests[0].body, R"({"buildId":"b-7","buildLogType":")" + type + R"(","message":"[Agent] )" + text +
                                    R"("})");
    if (requests.size() < 2) continue;
    EXPECT_EQ(requests[1].method, "POST");
    // The failure post carries only the build id.
    EXPECT_EQ(requests[1].body, R"({"buildId":"b-7"})");
    EXPECT_EQ(headers_but_host(requests[1]), post_headers(R"({"buildId":"b-7"})"));
  }
}

// The first client points at cloud_ and the second at an address nothing answers on, so the log
// post lands and the failed post is lost without a record and without changing the result.
TEST_F(BuildReportTest, TheFailedPostGoesOutOnItsOwnClientAndIsDroppedSilentlyWhenItCannotBeSent) {
  cloud_.route("POST", ADD_LOG, Reply::with(200));
  cloud_.route("POST", FAILED, Reply::with(200));
  auto [result, records] =
      logged(add_log_to_build_deployment("b-3", "Bundle corrupt", true, factory({cloud_.base_url(), dead_address()})));
  EXPECT_TRUE(result);
  EXPECT_EQ(made_, 2u);
  EXPECT_EQ(paths(), std::vector<std::string>{ADD_LOG});
  EXPECT_EQ(records, std::vector<std::string>{"INFO: Informed cloud of build log message: Bundle corrupt"});
}

// Failures before or during the log post come back as the result, log nothing and trigger no
// failed post.
TEST_F(BuildReportTest, ALineThatCannotBeWrittenOrSentIsTheCallersErrorAndNothingElse) {
  cloud_.route("POST", ADD_LOG, Reply::with(200));
  cloud_.route("POST", FAILED, Reply::with(200));
  {
    auto [result, records] = logged(add_log_to_build_deployment("b-1", "bad \xff byte", true, factory()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BuildLogErrorKind::body);
    // Index 12 counts the prefixed message: "[Agent] " is 8 bytes and "bad " 4 more, so the 0xff
    // byte sits at 12.
    EXPECT_EQ(result.error().message, "`message` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 12");
    EXPECT_TRUE(records.empty()) << records.front();
    EXPECT_TRUE(cloud_.requests().empty());
  }
  {
    auto [result, records] = logged(add_log_to_build_deployment("b-1", "Pulling", true, factory({dead_address()})));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BuildLogErrorKind::send);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(records.empty()) << records.front();
    // The first block built one client even though its body could not be written, and the second
    // built one; a failed post after the send error would have made a third.
    EXPECT_EQ(made_, 2u);  // one each, and no failed post after either
  }
}

struct StatusCase {
  const char* name;
  bool completed;
  Reply reply;
  std::vector<std::string> records;
};

// The status posts return nothing to check but their log records: 200 is accepted whatever its
// body, while any other status, 202 included, is logged as "status, body.".
TEST_F(BuildReportTest, StatusPostsLogTheirOwnAnswer) {
  const StatusCase cases[] = {
      {"completed", true, Reply::with(200, "ignored"), {"INFO: Informed cloud of build deployment completion."}},
      {"completed refused", true, Reply::with(500, "bad"),
       {"ERROR: Could not inform cloud of build deployment completion; 500, bad."}},
      {"completed answered 202", true, Reply::with(202),
       {"ERROR: Could not inform cloud of build deployment completion; 202, ."}},
      {"failed", false, Reply::with(200), {"INFO: Informed cloud of build deployment failure."}},
      {"failed refused", false, Reply::with(404, "no build"),
       {"ERROR: Could not inform cloud of build deployment failure; 404, no build."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CloudDouble cloud;
    const char* path = c.completed ? COMPLETED : FAILED;
    cloud.route("POST", path, c.reply);
    auto post = c.completed ? mark_build_deployment_as_completed("b-9", factory({cloud.base_url()}))
                            : mark_build_deployment_as_failed("b-9", factory({cloud.base_url()}));
    EXPECT_EQ(logged(std::move(post)), c.records);
    auto requests = cloud.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.size() != 1u) continue;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, path);
    EXPECT_EQ(requests[0].body, R"({"buildId":"b-9"})");
    EXPECT_EQ(headers_but_host(requests[0]), post_headers(R"({"buildId":"b-9"})"));
  }
  // An unreachable cloud gives no record at all for either status post.
  for (bool completed : {true, false}) {
    SCOPED_TRACE(completed ? "completed, unreachable" : "failed, unreachable");
    auto post = completed ? mark_build_deployment_as_completed("b-9", factory({dead_address()}))
                          : mark_build_deployment_as_failed("b-9", factory({dead_address()}));
    EXPECT_TRUE(logged(std::move(post)).empty());
  }
}

}  // namespace
}  // namespace velmora::parts::api::add_build_log
