// The program state report against the cloud double and the real Docker Engine: its body, when it is sent,
// and the state push that sends it every 5 s while online.

#include "parts/cc/program_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "parts/api/cloud_call_fixture.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/dispatch.hpp"
#include "platform/async/task.hpp"
#include "platform/environment.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/no_channels.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/docker_env.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Reply;

// The cloud double answers the program list here; each test routes it with list_programs or a
// Reply of its own.
constexpr const char* PROGRAMS_PATH = "/agent/authenticated/programs";
// Only requests to this path count as reports. SetUp answers it with 200 unless a test routes a
// refusal.
constexpr const char* REPORT_PATH = "/agent/authenticated/programs/report-status";

using api::AGENT_HEADERS;
using api::headers_but_host;

// One entry of the cloud's program list. The report must carry the id and name back unchanged. The
// name is JSON-escaped by nlohmann, so a quote in it stays a valid string.
std::string program(const std::string& id, const std::string& name) {
  return nlohmann::json{{"id", id}, {"name", name}, {"hardRealtime", false}}.dump();
}

// Each test gets a temporary config directory, a cloud double, a two-thread pool for the
// coroutines and a client for the local Docker Engine. Containers are named through containers_ so
// that TearDown removes them.
class ProgramStateTest : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  // Dereferences the client result without a check, so the fixture needs a reachable local Engine
  // from construction on.
  ProgramStateTest() : docker_(*docker::Client::from_local_defaults()) {}

  // Sets the level before anything logs, because report_once compares every captured record.
  void SetUp() override {
    // The records compared are the info ones; a test run before may have left the level at debug.
    logging::set_up(logging::Level::info);
    // AgentApi reads its agent identity from this file for every request the factory builds.
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\n");
    cloud_.route("POST", REPORT_PATH, Reply::with(200));
  }
  // Removes every container made through container(), including those only created and never
  // started.
  void TearDown() override {
    for (const auto& name : containers_) testing::run_on(pool_, testing::remove_test_container(docker_, name));
  }

  // Each call builds a fresh AgentApi from the temporary config, pointed at the cloud double's
  // base URL.
  api::AgentApiFactory factory() {
    return [this] { return api::AgentApi(config::AgentConfig(dir_.path() / "config/default.yml"), cloud_.base_url()); };
  }

  // Joins the entries in the given order. For two entries a and b the body is {"programs":[a,b]};
  // for none it is {"programs":[]}.
  void list_programs(const std::vector<std::string>& programs) {
    std::string body = R"({"programs":[)";
    for (std::size_t i = 0; i < programs.size(); ++i) body += (i == 0 ? "" : ",") + programs[i];
    cloud_.route("GET", PROGRAMS_PATH, Reply::with(200, body + "]}"));
  }

  // A test container: started (and for a command that ends, waited for) or only created.
  std::string container(const std::string& suffix, std::vector<std::string> command, bool start) {
    auto name = testing::test_container_name(suffix);
    containers_.push_back(name);
    testing::run_on(pool_, testing::create_test_container(docker_, name, std::move(command)));
    // A created-only container stays in the Engine's "created" state, which the report must name
    // as such.
    if (start) {
      auto started = testing::run_on(pool_, docker_.request("POST", "/containers/" + name + "/start"));
      EXPECT_TRUE(started) << started.error().text();
    }
    return name;
  }

  // "Created" of the container named `name` as the Engine lists it.
  std::int64_t created_of(const std::string& name) {
    docker::Query query{{"all", "true"}};
    const auto listed = testing::run_on(pool_, docker_.request("GET", "/containers/json", std::move(query)));
    for (const auto& entry : *listed)
      if (entry["Names"][0] == "/" + name) return entry["Created"].get<std::int64_t>();
    ADD_FAILURE() << "no container " << name;
    return 0;
  }

  // Filters out the program-list requests, which the cloud double records alongside the reports.
  std::vector<testing::RecordedRequest> reports() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& request : cloud_.requests())
      if (request.path == REPORT_PATH) out.push_back(request);
    return out;
  }

  // Runs one report to its end; its log records as "LEVEL: message".
  std::vector<std::string> report_once() {
    testing::CapturedStderr captured;
    testing::run_on(pool_, handle_request_program_overview_message(factory()));
    std::vector<std::string> out;
    for (const auto& line : captured.lines()) out.push_back(testing::log_record(line));
    return out;
  }

  testing::TempDir dir_;
  testing::CloudDouble cloud_;
  testing::BlockingWorkPool pool_{2};
  docker::Client docker_;
  std::vector<std::string> containers_;
};

// Four listed programs cover each state the report can give, and a fifth container exists without
// being listed.
TEST_F(ProgramStateTest, ReportsRunningStoppedCreatedAndMissingProgramsInTheCloudsOrder) {
  const auto running = container("state-running", {"sleep", "300"}, true);
  const auto stopped = container("state-stopped", {"true"}, true);
  // Waiting until the container ends makes its state "exited" rather than a race with "running".
  ASSERT_TRUE(testing::run_on(pool_, docker_.request("POST", "/containers/" + stopped + "/wait")));
  const auto created = container("state-created", {"true"}, false);
  const auto unlisted = container("state-unlisted", {"true"}, false);
  const auto missing = testing::test_container_name("state-missing");
  list_programs({program(stopped, "Stopped \"one\""), program(missing, "Missing"), program(running, "Running"),
                 program(created, "Created")});

  // A successful report logs nothing at info level.
  const auto records = report_once();
  EXPECT_TRUE(records.empty()) << records.front();

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Programs follow the cloud's order, not the Engine's. A program with no container is
  // "not-deployed" with createdAt null. Every other createdAt is the Engine's own "Created" value.
  const std::string expected =
      R"({"programs":[)"
      R"({"id":")" + stopped + R"(","name":"Stopped \"one\"","state":"exited","createdAt":)" +
      std::to_string(created_of(stopped)) + "},"
      R"({"id":")" + missing + R"(","name":"Missing","state":"not-deployed","createdAt":null},)"
      R"({"id":")" + running + R"(","name":"Running","state":"running","createdAt":)" +
      std::to_string(created_of(running)) + "},"
      R"({"id":")" + created + R"(","name":"Created","state":"created","createdAt":)" +
      std::to_string(created_of(created)) + "}]}";
  EXPECT_EQ(sent[0].body, expected);
  // Containers the cloud does not list never appear in the report.
  EXPECT_EQ(sent[0].body.find(unlisted), std::string::npos);
  // The report sends the common agent headers plus a Content-Length equal to the body's size.
  auto headers = AGENT_HEADERS;
  headers.emplace_back("Content-Length", std::to_string(expected.size()));
  EXPECT_EQ(headers_but_host(sent[0]), headers);
}

TEST_F(ProgramStateTest, SendsNothingWithoutProgramsOrTheirList) {
  struct Row {
    const char* name;
    Reply programs;
    std::vector<std::string> records;
  };
  // An empty list and a refused list both end the run before any report is sent. Only the refusal
  // logs, with its coded error first.
  const Row rows[] = {
      {"no programs", Reply::with(200, R"({"programs":[]})"), {}},
      {"list refused",
       Reply::with(500, "down"),
       {"ERROR: Error: QVX-E10002 - Unhandled/unknown authentication error.",
        "ERROR: Could not get remote state, so didn't check local program state."}},
  };
  // Each row re-routes the list. Since no report is ever sent, reports() stays empty across both
  // rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud_.route("GET", PROGRAMS_PATH, row.programs);
    EXPECT_EQ(report_once(), row.records);
    EXPECT_TRUE(reports().empty());
  }
}

// The cloud's 500 body is appended to the coded message, and exactly one report was attempted.
TEST_F(ProgramStateTest, ARefusedReportLogsTheCodedMessageWithTheBody) {
  list_programs({program(testing::test_container_name("state-refused"), "Refused")});
  cloud_.route("POST", REPORT_PATH, Reply::with(500, R"({"error":"x"})"));
  EXPECT_EQ(report_once(), std::vector<std::string>{"ERROR: QVX-E10011 - Cannot notify the server of the local system "
                                                    "state. {\"error\":\"x\"}"});
  EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ProgramStateTest, AnUnreachableDockerEngineEndsTheRunBeforeAnyRequest) {
  list_programs({program("p-1", "One")});
  // Points the client at a socket path that does not exist under the temporary directory. The
  // variable is unset again before any assertion can return early.
  environment::set("DOCKER_HOST", "unix://" + (dir_.path() / "no-docker.sock").string());
  const auto records = report_once();
  environment::set("DOCKER_HOST", std::nullopt);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("ERROR: Could not list the containers for the program state report: ", 0), 0u)
      << records[0];
  // Not even the program list was fetched, so the container listing comes first.
  EXPECT_TRUE(cloud_.requests().empty());
}

// A JSON object and unparseable text both take the same error path as an unreachable Engine.
TEST_F(ProgramStateTest, AContainerListThatIsNotAListEndsTheRunLikeAnUnreadableOne) {
  list_programs({program("p-1", "One")});
  for (const char* body : {R"({"message":"not a list"})", "{not json"}) {
    SCOPED_TRACE(body);
    testing::HttpDouble engine;
    engine.route("GET", "/containers/json", Reply::with(200, body));
    environment::set("DOCKER_HOST", "tcp://127.0.0.1:" + std::to_string(engine.port()));
    const auto records = report_once();
    environment::set("DOCKER_HOST", std::nullopt);
    EXPECT_EQ(records.size(), 1u);
    // Skips the prefix check when the record count is already wrong, so that records[0] is never
    // read out of range.
    if (records.size() != 1u) continue;
    EXPECT_EQ(records[0].rfind("ERROR: Could not list the containers for the program state report: ", 0), 0u)
        << records[0];
    EXPECT_TRUE(cloud_.requests().empty());
  }
}

// Dispatching "request:program-overview" must finish the report before parse_and_switch_message
// returns. The test checks reports() right after the dispatch, without waiting.
TEST_F(ProgramStateTest, TheCommandReportsBeforeTheDispatchReturns) {
  const auto running = container("state-command", {"sleep", "300"}, true);
  list_programs({program(running, "Commanded")});
  auto through_cloud = testing::surroundings_in(dir_);
  through_cloud.make_api = factory();
  // Keeps the surroundings in place while the dispatch runs, so every API it builds goes through
  // the cloud double.
  const parts::ScopedSurroundings cloud_for_every_use(std::move(through_cloud));
  cc_global::SharedProgramLogsCurrent flag(pool_.get_executor(), true);
  auto manager = testing::channel_manager_without_grants(pool_.get_executor());
  testing::run_on(pool_, parse_and_switch_message(R"({"type":"request:program-overview","data":[1]})", manager, flag));
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("id":")" + running + R"(","name":"Commanded","state":"running")"),
            std::string::npos)
      << sent[0].body;
}

// Drives the push loop through the connection mode. It runs while Online, skips ticks while
// Autonomous and resumes when Online again.
TEST_F(ProgramStateTest, TheStatePushReportsEveryFiveSecondsOnlyWhileOnline) {
  list_programs({program(testing::test_container_name("state-push"), "Pushed")});
  using cc_global::ConnectionMode;
  cc_global::SharedConnectionMode mode(pool_.get_executor(), ConnectionMode::Online);
  async::TaskHandle push(pool_.get_executor(), cc_handler::send_program_state_to_cloud(
                                                   mode, [this] { return handle_request_program_overview_message(factory()); }));
  const auto count = [this] { return reports().size(); };
  // The first tick is at once, the next one a period later.
  ASSERT_TRUE(testing::eventually([&] { return count() == 1; }, 10s));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return count() == 2; }, 10s));
  // The ticks are five seconds apart, the reports' arrivals less so when the first report (a new connection to
  // the engine and the cloud) took longer than the second: half a period tells a period from no pause at all.
  EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);

  testing::run_on(pool_, mode.set(ConnectionMode::Autonomous));
  // Six seconds cover at least one five-second tick in Autonomous mode, which must send nothing.
  std::this_thread::sleep_for(6s);  // more than a period: a tick passes and reports nothing
  EXPECT_EQ(count(), 2u);

  testing::run_on(pool_, mode.set(ConnectionMode::Online));
  EXPECT_TRUE(testing::eventually([&] { return count() == 3; }, 10s));
  // Cancels the push and joins it, so the task has ended before the fixture's pool and cloud
  // double are destroyed.
  push.cancel();
  (void)testing::run_on(pool_, push.join());
}

}  // namespace
}  // namespace velmora::parts::cc
