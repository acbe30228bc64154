/*
 * Tests of AgentApi login and request building against a TLS cloud double trusted through the test
 * authority. SetUp writes a small root under a temp directory: the agent config, cpuinfo, ostype,
 * a machine id, and a kernel config named after the host's real `uname -r`. It then installs that
 * root as the surroundings and has the double grant logins. A login runs authorize() on a blocking
 * pool, and login_logged gathers what it wrote to stderr. Tests cover the login body's form, which
 * replies yield credentials, refused TLS peers, the time-out, missing system data, configured text
 * that is not UTF-8, the headers of other calls, and authenticate_to_cloud at the built-in
 * address.
 */
#include "parts/api/agent_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>

#include "parts/cc/authenticate.hpp"
#include "parts/system_info.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/process.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::api {
namespace {

using testing::CapturedStderr;
using testing::CloudDouble;
using testing::HttpDouble;
using testing::HttpDoubleOptions;
using testing::Reply;
using testing::TempDir;
using testing::TestCa;

// Runs the host's real /bin/uname and returns its standard output, trailing newline included.
std::string uname(const char* flag) { return testing::run_to_end("/bin/uname", {flag}, {}).out; }

class AgentApiTest : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  void SetUp() override {
    // The fixture's pool runs threads, and the threadsafe style re-executes the test binary for a
    // death test instead of forking with those threads alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Debug level lets the login's "Error: " lines reach the captured stderr; TearDown puts the
    // level back to info.
    logging::set_up(logging::Level::debug);
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\n");
    dir_.write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\n");
    dir_.write("proc/sys/kernel/ostype", "Linux\n");
    dir_.write("etc/machine-id", "0123456789abcdef\n");
    // Without its newline, the release names the kernel config file, boot/config-<release>, whose
    // text the login sends as kernelConfig.
    release_ = uname("-r");
    release_.pop_back();
    dir_.write("boot/config-" + release_, "CONFIG_FIXTURE=y\n");
    // Members are destroyed in reverse order, so surroundings_ goes before dir_ and never points
    // into a removed directory.
    auto fixtures = testing::surroundings_in(dir_);
    fixtures.system_files = testing::system_files_in(dir_.path());
    surroundings_.emplace(std::move(fixtures));
    // The default grant, which the first test reads back through testing::LoginGrant{}.
    cloud_.grant_login();
  }
  void TearDown() override {
    logging::set_up(logging::Level::info);
  }

  // Reads the config the temp directory holds at the time of the call, so a test that rewrites
  // default.yml gets the new values on its next api().
  AgentApi api(const std::string& base, std::chrono::milliseconds timeout = LOGIN_TIMEOUT) {
    return AgentApi(config::AgentConfig(dir_.path() / "config/default.yml"), base, timeout);
  }
  // Blocks until authorize() has finished on pool_.
  std::optional<AuthorizeResponse> login(AgentApi agent_api) {
    return testing::run_on(pool_, agent_api.authorize());
  }
  // The login, with the messages it logged.
  std::pair<std::optional<AuthorizeResponse>, std::vector<std::string>> login_logged(AgentApi agent_api) {
    // Only lines written while the login runs are captured, each reduced to its message by
    // log_message.
    CapturedStderr captured;
    auto answer = login(std::move(agent_api));
    std::vector<std::string> messages;
    for (const auto& line : captured.lines()) messages.push_back(testing::log_message(line));
    return {std::move(answer), messages};
  }
  // ordered_json keeps the members in the order of the text; without any login request the EXPECT
  // fails and an empty value is returned.
  nlohmann::ordered_json last_body() const {
    auto requests = cloud_.login_requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(requests.back().body);
  }

  TempDir dir_;
  std::optional<parts::ScopedSurroundings> surroundings_;
  std::string release_;
  CloudDouble cloud_;
  testing::BlockingWorkPool pool_{2};
};

TEST_F(AgentApiTest, LoginDescribesTheDeviceInASortedCompactBodyWithTheSecretOnlyThere) {
  auto answer = login(api(cloud_.base_url()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command_and_control_channel.channel, testing::LoginGrant{}.channel);
  EXPECT_EQ(answer->command_and_control_channel.token, "cc-token");
  EXPECT_EQ(answer->skelmar_tunnel.consumer_token, "tunnel-consumer-token");
  EXPECT_EQ(answer->skelmar_tunnel.producer_token, "tunnel-producer-token");

  auto requests = cloud_.login_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/agent/authenticate");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // The secret appears only inside the body, neither as a header nor within any header value.
  EXPECT_FALSE(request.header("Agent-Id"));
  EXPECT_FALSE(request.header("Agent-Secret"));
  for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << name;

  // Compact and in byte order of the keys: the text is its own sorted compact rewriting.
  EXPECT_EQ(request.body, nlohmann::json::parse(request.body).dump());
  // Read with ordered_json so the keys come out as written, which must already be byte-sorted.
  auto body = nlohmann::ordered_json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "agentSecret", "agentVersion", "architecture", "deviceInfo",
                                            "kernelConfig", "machineId", "operatingSystem"}));
  EXPECT_EQ(body["agentId"], "agent-1");
  EXPECT_EQ(body["agentSecret"], "s3cr3t");
  EXPECT_EQ(body["agentVersion"], "1.0.21");
  EXPECT_EQ(body["architecture"], "armv7");
  EXPECT_EQ(body["deviceInfo"], uname("-a"));
  EXPECT_EQ(body["kernelConfig"], "CONFIG_FIXTURE=y\n");
  EXPECT_EQ(body["operatingSystem"], "linux");
  const std::string machine_id = body["machineId"];
  // machineId is 64 lowercase hex digits rather than the machine-id file's text, and a second
  // login sends the same value.
  EXPECT_TRUE(std::regex_match(machine_id, std::regex("[0-9a-f]{64}"))) << machine_id;

  ASSERT_TRUE(login(api(cloud_.base_url())));
  EXPECT_EQ(last_body()["machineId"], machine_id);
}

struct CredentialsReplyCase {
  const char* name;
  unsigned status;
  const char* body;
  bool accepted;
  const char* debug;  // the "Error: " line logged (a status alone: the status line), null or "" for none
};

TEST_F(AgentApiTest, OnlyAComplete200AnswerGivesCredentials) {
  const std::string dest_error = ", QVX-E10002 - Unhandled/unknown authentication error.. Dest: " + cloud_.base_url();
  const std::string extra =
      R"({"note":1,"commandAndControlChannel":{"channel":"c","token":"t","extra":[1]},)"
      R"("skelmarTunnel":{"consumerToken":"a","producerToken":"b"}})";
  // Extra members and the array form are accepted; a missing tunnel grant, a null token and 401
  // with an empty object log no "Error: " line; any non-200 status, 201 with a complete body
  // included, logs a status line.
  const CredentialsReplyCase cases[] = {
      {"undeclared members", 200, extra.c_str(), true, ""},
      {"array form", 200, R"([["c","t"],["a","b"]])", true, ""},
      {"no tunnel grant", 200, R"({"commandAndControlChannel":{"channel":"c","token":"t"}})", false, nullptr},
      {"null token", 200, R"({"commandAndControlChannel":{"channel":"c","token":null},"skelmarTunnel":{}})", false,
       nullptr},
      {"created", 201, extra.c_str(), false, "201"},
      {"no content", 204, "", false, "204"},
      {"server error", 500, "oops", false, "500"},
      {"refused with message", 401, R"({"message":"Invalid credentials"})", false, "Error: Invalid credentials"},
      {"refused without message", 401, "{}", false, nullptr},
  };
  for (const auto& c : cases) {
    cloud_.answer_login(Reply::with(c.status, c.body));
    auto [answer, messages] = login_logged(api(cloud_.base_url()));
    EXPECT_EQ(answer.has_value(), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(answer->skelmar_tunnel.producer_token, "b") << c.name;
    }
    // A three-character expectation is a status, widened to the full status line: "500" becomes
    // "Error: 500" followed by dest_error with the double's base URL.
    std::string expected = c.debug == nullptr ? "" : c.debug;
    if (expected.size() == 3) expected = "Error: " + expected + dest_error;
    // The expected line, and no other refusal or status line.
    std::vector<std::string> error_lines;
    // rfind from position 0 is a prefix test: only lines starting with "Error: " are kept.
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(error_lines),
                 [](const std::string& m) { return m.rfind("Error: ", 0) == 0; });
    EXPECT_EQ(error_lines, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected})
        << c.name;
  }
}

// One certificate comes from an authority outside the trust store, the other from the trusted test
// authority for another host name; in both cases the double records no request and the login logs
// nothing.
TEST_F(AgentApiTest, PeersTheTrustStoreDoesNotVouchForOrThatNameAnotherHostGiveNothing) {
  const auto& ca = TestCa::shared();
  HttpDouble stranger(HttpDoubleOptions{.tls = ca.untrusted("cloud-stranger")});
  HttpDouble misnamed(HttpDoubleOptions{.tls = ca.issue("cloud-misnamed", {"api.other.example"})});
  for (auto* server : {&stranger, &misnamed}) {
    server->route("POST", "/agent/authenticate", Reply::with(200, testing::login_reply_body({})));
    auto [answer, messages] = login_logged(api(server->base_url()));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(messages.empty()) << messages.front();
  }
}

TEST_F(AgentApiTest, ACloudThatNeverAnswersGivesNothingOnceTheTimeOutHasRunOut) {
  EXPECT_EQ(LOGIN_TIMEOUT, std::chrono::seconds(30));
  cloud_.set_never_answer(true);
  // Long enough for the connection and its TLS handshake on a loaded machine under a sanitizer, so that the
  // request is sent before the time runs out.
  auto answer = login(api(cloud_.base_url(), std::chrono::seconds(2)));
  EXPECT_FALSE(answer);
  // Exactly one request arrives: the login does not retry after its time runs out.
  EXPECT_EQ(cloud_.login_requests().size(), 1u);
}

// kernelConfig empties on its own, and only the missing-uname stage empties deviceInfo as well.
TEST_F(AgentApiTest, MissingUnameOrKernelConfigurationEmptiesOnlyTheirMembers) {
  std::filesystem::remove(dir_.path() / ("boot/config-" + release_));
  auto [answer, messages] = login_logged(api(cloud_.base_url()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(last_body()["kernelConfig"], "");
  EXPECT_EQ(last_body()["deviceInfo"], uname("-a"));
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Kernel config not found"), messages.end());

  // A directory where the file should be is a read error: it empties the member as a missing file does.
  std::filesystem::create_directories(dir_.path() / ("boot/config-" + release_));
  auto [read_failed, read_lines] = login_logged(api(cloud_.base_url()));
  ASSERT_TRUE(read_failed);
  EXPECT_EQ(last_body()["kernelConfig"], "");
  EXPECT_NE(std::find(read_lines.begin(), read_lines.end(), "Is a directory (os error 21)"), read_lines.end());

  auto [without, lines] = [&] {
    // The search path points at a directory with no uname in it and is restored when the lambda
    // returns.
    testing::ScopedSearchPath path((dir_.path() / "empty-bin").string());
    return login_logged(api(cloud_.base_url()));
  }();
  ASSERT_TRUE(without);
  EXPECT_EQ(last_body()["deviceInfo"], "");
  EXPECT_EQ(last_body()["kernelConfig"], "");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Error fetching uname info: No such file or directory (os error 2)"),
            lines.end());
}

// Each row rewrites the config, so the next api() reads it; the index counts bytes of the field, 2
// for the 0xff in "s3" and 6 for the two-byte start of a three-byte sequence after "agent-".
TEST_F(AgentApiTest, ConfiguredTextThatIsNotUtf8FailsTheLoginBeforeAnythingIsSent) {
  const std::string prefix = "Could not write the login request: ";
  const struct {
    const char* name;
    std::string yaml;
    std::string reason;
  } rows[] = {
      {"secret", "agent_id: agent-1\nagent_secret: s3\xff" "cr3t\n",
       prefix + "`agentSecret` is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"id cut short", "agent_id: agent-\xe2\x82\nagent_secret: s3cr3t\n",
       prefix + "`agentId` is not valid UTF-8: incomplete utf-8 byte sequence from index 6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir_.write("config/default.yml", row.yaml);
    auto [answer, messages] = login_logged(api(cloud_.base_url()));
    EXPECT_FALSE(answer);
    EXPECT_NE(std::find(messages.begin(), messages.end(), row.reason), messages.end())
        << ::testing::PrintToString(messages);
  }
  // Checked after both rows: neither login reached the cloud.
  EXPECT_TRUE(cloud_.login_requests().empty());
}

TEST_F(AgentApiTest, OtherCallsCarryTheAgentIdentityHeaders) {
  // request() only builds the request, with the base URL and path joined, the four headers in this
  // order and no timeout of its own.
  auto request = api(cloud_.base_url()).request("POST", "/agent/authenticated/programs", "{}");
  EXPECT_EQ(request.url, cloud_.base_url() + "/agent/authenticated/programs");
  EXPECT_EQ(request.headers, (http::Headers{{"Content-Type", "application/json"},
                                            {"Accept", "application/json"},
                                            {"Agent-Id", "agent-1"},
                                            {"Agent-Secret", "s3cr3t"}}));
  EXPECT_FALSE(request.timeout);
}

// Runs in the agent's working directory, as the online check does, against the built-in cloud address.
TEST_F(AgentApiTest, AuthenticateToCloudKeepsTheCommandAndControlCredentials) {
  auto built_in = CloudDouble::at_built_in_address();
  const auto previous = std::filesystem::current_path();
  // authenticate_to_cloud finds the config by a relative path, which resolves inside the temp
  // directory.
  std::filesystem::current_path(dir_.path());
  built_in->grant_login({.channel = "persistent://t/ns/cc-1", .token = "tok-1"});
  auto creds = testing::run_on(pool_, cc::cc_handler::authenticate_to_cloud());
  built_in->answer_login(Reply::with(401, R"({"message":"no"})"));
  auto refused = testing::run_on(pool_, cc::cc_handler::authenticate_to_cloud());
  // Restored before any ASSERT, so a failing check cannot leave later tests in the temp directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->channel, "persistent://t/ns/cc-1");
  EXPECT_EQ(creds->token, "tok-1");
  EXPECT_FALSE(refused);
  // The 401 answer also reached the cloud, giving two logins in all.
  EXPECT_EQ(built_in->login_requests().size(), 2u);
}

}  // namespace
}  // namespace velmora::parts::api
