/*
 * Tests of get_device_programs against the cloud double: the shape of the request it sends, which
 * replies yield an answer and which log records the others leave, and what an unreachable or
 * untrusted cloud gives. Each call goes through CloudCallTest's logged, which runs it on the
 * fixture's pool and returns the answer paired with the stderr records written meanwhile. The
 * cloud double keeps every request it received, so a test can check both the reply handling and
 * the exact request that was made.
 */
#include "parts/api/device_programs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud_call_fixture.hpp"

namespace velmora::parts::api {
namespace {

using testing::HttpDouble;
using testing::HttpDoubleOptions;
using testing::Reply;

constexpr const char* PROGRAMS_PATH = "/agent/authenticated/programs";
const std::string UNANSWERED = "ERROR: Error: QVX-E10002 - Unhandled/unknown authentication error.";
// The parser's own message, with its line and column, follows the trailing space.
const std::string UNREADABLE = "ERROR: Error: QVX-E10016 - Could not decode response as valid JSON. ";

using DeviceProgramsTest = CloudCallTest;

// The ids in reply order, so a case can be compared without spelling out every field.
std::vector<std::string> ids(const GetDeviceProgramsResponse& answer) {
  std::vector<std::string> out;
  for (const auto& program : answer.programs) out.push_back(program.id);
  return out;
}

TEST_F(DeviceProgramsTest, AGetWithTheAgentHeadersAndNoBodyListsThePrograms) {
  cloud_.route("GET", PROGRAMS_PATH,
               Reply::with(200, R"({"programs":[{"id":"p-1","name":"Dashboard","hardRealtime":false},)"
                                R"({"id":"p-2","name":"Motor control","hardRealtime":true}]})"));
  auto [answer, records] = logged(api().get_device_programs());
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->programs.size(), 2u);
  EXPECT_EQ(answer->programs[0].id, "p-1");
  EXPECT_EQ(answer->programs[0].name, "Dashboard");
  EXPECT_FALSE(answer->programs[0].hard_realtime);
  EXPECT_EQ(answer->programs[1].id, "p-2");
  EXPECT_EQ(answer->programs[1].name, "Motor control");
  EXPECT_TRUE(answer->programs[1].hard_realtime);
  // The streamed front() is evaluated only when the expectation fails, that is when records holds
  // at least one entry.
  EXPECT_TRUE(records.empty()) << records.front();

  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, PROGRAMS_PATH);
  // The four headers in this order, and nothing that announces a body.
  EXPECT_EQ(headers_but_host(requests[0]), AGENT_HEADERS);
  // A GET carries no body at all, not even an empty JSON document.
  EXPECT_EQ(requests[0].body, "");
}

struct ProgramsReplyCase {
  const char* name;
  unsigned status;
  std::string body;
  // An empty vector means an answer with no programs, which is not the same as no answer.
  std::optional<std::vector<std::string>> ids;  // none: no answer
  // The exact records expected, in order; empty for a clean answer.
  std::vector<std::string> records;
};

TEST_F(DeviceProgramsTest, OnlyAReadable200ReplyGivesAnAnswerAndEveryOtherIsLogged) {
  // Only status 200 with a body that decodes gives an answer, even 201 with a valid list does not.
  // A 401 logs the cloud's message but is unreadable without one, and any other status logs
  // UNANSWERED. The "array form" case shows a positional body being accepted: the outer array
  // stands for the reply and each program may be an array of id, name and flag or an object.
  const ProgramsReplyCase cases[] = {
      {"empty list", 200, R"({"programs":[]})", std::vector<std::string>{}, {}},
      {"undeclared members", 200,
       R"({"total":1,"programs":[{"id":"p-1","name":"n","hardRealtime":true,"image":"x","tags":[1]}]})",
       std::vector<std::string>{"p-1"}, {}},
      {"array form", 200, R"([[["p-1","n",false],{"id":"p-2","name":"m","hardRealtime":true}]])",
       std::vector<std::string>{"p-1", "p-2"}, {}},
      {"no hard-realtime flag", 200, R"({"programs":[{"id":"p-1","name":"n"}]})", std::nullopt,
       {UNREADABLE + "missing field `hardRealtime` at line 1 column 36"}},
      {"flag as text", 200, R"({"programs":[{"id":"p-1","name":"n","hardRealtime":"true"}]})", std::nullopt,
       {UNREADABLE + "invalid type: string \"true\", expected a boolean at line 1 column 57"}},
      {"null name", 200, R"({"programs":[{"id":"p-1","name":null,"hardRealtime":true}]})", std::nullopt,
       {UNREADABLE + "invalid type: null, expected a string at line 1 column 36"}},
      {"duplicate id", 200, R"({"programs":[{"id":"p-1","id":"p-2","name":"n","hardRealtime":true}]})",
       std::nullopt, {UNREADABLE + "duplicate field `id` at line 1 column 29"}},
      {"no programs", 200, "{}", std::nullopt, {UNREADABLE + "missing field `programs` at line 1 column 2"}},
      {"cut short", 200, R"({"programs":[)", std::nullopt, {UNREADABLE + "EOF while parsing a list at line 1 column 13"}},
      {"no content", 204, "", std::nullopt, {UNANSWERED}},
      {"created", 201, R"({"programs":[]})", std::nullopt, {UNANSWERED}},
      {"not found", 404, R"({"message":"nope"})", std::nullopt, {UNANSWERED}},
      {"server error", 500, "oops", std::nullopt, {UNANSWERED}},
      {"refused", 401, R"({"message":"Agent is not known"})", std::nullopt, {"ERROR: Error: Agent is not known"}},
      {"refused without message", 401, "{}", std::nullopt, {UNREADABLE + "missing field `message` at line 1 column 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.route("GET", PROGRAMS_PATH, Reply::with(c.status, c.body));
    auto [answer, records] = logged(api().get_device_programs());
    // Presence is compared before ids, and ids only when both exist, so a wrong presence is
    // reported without dereferencing an empty answer.
    EXPECT_EQ(answer.has_value(), c.ids.has_value());
    if (answer && c.ids) {
      EXPECT_EQ(ids(*answer), *c.ids);
    }
    EXPECT_EQ(records, c.records);
  }
}

TEST_F(DeviceProgramsTest, AnUnreachableOrUntrustedCloudIsLoggedWithoutTheTransportText) {
  // The stranger serves over TLS with a certificate from an authority this process does not trust,
  // so the handshake fails before any request is made.
  const auto& ca = testing::TestCa::shared();
  HttpDouble stranger(HttpDoubleOptions{.tls = ca.untrusted("programs-stranger")});
  stranger.route("GET", PROGRAMS_PATH, Reply::with(200, R"({"programs":[]})"));
  // dead_address yields the URL of a double that is already gone, so the connection is refused.
  for (const std::string& base : {dead_address(), stranger.base_url()}) {
    SCOPED_TRACE(base);
    auto [answer, records] = logged(api_at(base).get_device_programs());
    EXPECT_FALSE(answer);
    EXPECT_EQ(records, std::vector<std::string>{UNANSWERED});
  }
  // No request ever reached the untrusted server, which shows the call stopped at the handshake.
  EXPECT_TRUE(stranger.requests().empty());
}

}  // namespace
}  // namespace velmora::parts::api
