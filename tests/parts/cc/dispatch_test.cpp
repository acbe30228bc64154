/*
 * Drives parse_and_switch_message with JSON payloads and checks three outcomes for each one: the
 * log lines it writes to stderr, the HTTP requests it sends to a Docker Engine double or a cloud
 * double, and whether it clears the shared program-logs-current flag. For each call, the dispatch
 * helper builds a fresh flag set to true and a channel manager with no grants, runs the handler to
 * completion on a work pool, and then collects the messages and the flag. A DockerHostFor points
 * DOCKER_HOST at an HTTP double while it lives, and the fixture roots handler file writes in a
 * temporary directory. One test uses the local Docker Engine instead of a double.
 */
#include "parts/cc/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <optional>

#include <nlohmann/json.hpp>

#include "parts/api/agent_api.hpp"
#include "parts/config.hpp"
#include "platform/environment.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/docker_env.hpp"
#include "support/http_double.hpp"
#include "support/no_channels.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
using testing::HttpDouble;
using testing::Reply;

// Points every Docker client the handlers set up at `address` while it lives.
class DockerHostFor {
 public:
  // The previous value is held as an optional and put back by the destructor, so the override ends
  // with the object even when an ASSERT leaves the test early.
  explicit DockerHostFor(const std::string& address) : saved_(environment::get("DOCKER_HOST")) {
    environment::set("DOCKER_HOST", address);
  }
  ~DockerHostFor() { environment::set("DOCKER_HOST", saved_); }
  // Copying is deleted because each copy would restore saved_ on destruction, and a late restore
  // could undo a value set in the meantime.
  DockerHostFor(const DockerHostFor&) = delete;
  DockerHostFor& operator=(const DockerHostFor&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The outcome of one dispatch: each stderr line reduced to its message text, in order, and the
// flag's value after the handler finished. Because the flag starts true, false means the handler
// cleared it.
struct Dispatched {
  std::vector<std::string> messages;
  bool program_logs_current = true;
};

Dispatched dispatch(asio::thread_pool& pool, const std::string& payload) {
  // A new flag for every call, starting true, so a row's result never depends on an earlier row.
  cc_global::SharedProgramLogsCurrent flag(pool.get_executor(), true);
  // The manager has no grants; the tests look only at log text, engine requests and the flag, not
  // at channels.
  auto manager = testing::channel_manager_without_grants(pool.get_executor());
  // Capture starts before the handler runs, so every line it logs is caught; the lines are read
  // only after run_on returns.
  testing::CapturedStderr captured;
  testing::run_on(pool, parse_and_switch_message(payload, manager, flag));
  Dispatched out;
  for (const auto& line : captured.lines()) out.messages.push_back(testing::log_message(line));
  // Reading the flag is itself awaited on the pool, and since it runs after the handler has
  // completed, it sees the final value.
  out.program_logs_current = testing::run_on(pool, flag.get());
  return out;
}

// What the handlers write (a started program's log positions) goes below a directory of the test's own.
class Dispatch : public ::testing::Test {
 protected:
  // dir_ is declared before surroundings_, so it already exists when surroundings_in(dir_) runs,
  // and it outlives surroundings_ at teardown.
  testing::TempDir dir_;
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(dir_)};
};

TEST_F(Dispatch, RoutesProgramCommandsAndTurnsAwayWhatItCannotRead) {
  HttpDouble engine;
  // The engine double lists one running container, p1, and accepts stop and start for it. Any
  // other id, such as gone, is absent from the listing.
  engine.route("GET", "/containers/json", Reply::with(200, R"([{"Names":["/p1"],"State":"running"}])"));
  engine.route("POST", "/containers/p1/stop", Reply::with(204));
  engine.route("POST", "/containers/p1/start", Reply::with(204));
  DockerHostFor docker("tcp://127.0.0.1:" + std::to_string(engine.port()));
  testing::BlockingWorkPool pool(2);

  // One expectation per payload: the log messages in order, the engine requests other than
  // listings, and the flag afterwards.
  struct Row {
    std::string payload;
    std::vector<std::string> messages;
    std::vector<std::string> engine_requests;  // method and path of each request after the listing
    bool program_logs_current;
  };
  const std::string stop_error = "Got an advisory to stop a program but could not deserialize the request.";
  const std::string deploy_error = "Got an advisory to start deployment but could not deserialize the request.";
  // Text that is not JSON logs a malformed message. Other non-objects, or objects without a string
  // type, are dropped with no log line. The type must match exactly, case and trailing space
  // included. A data member that is missing, null, of the wrong kind, or holding a repeated
  // programId fails deserialization, even when the repeated values differ. Unknown members such as
  // extra are ignored. Only a program found in the listing is acted on and clears the flag.
  const Row rows[] = {
      {"not json", {"A malformed message arrived."}, {}, true},
      {"[1,2]", {}, {}, true},
      {"7", {}, {}, true},
      {R"({"type":7})", {}, {}, true},
      {R"({"data":{"programId":"p1"}})", {}, {}, true},
      {R"({"type":"Request:stop-program","data":{"programId":"p1"}})", {"A message with an unsupported type arrived."}, {}, true},
      {R"({"type":"request:stop-program ","data":{"programId":"p1"}})", {"A message with an unsupported type arrived."}, {}, true},
      {R"({"type":"request:stop-program"})", {stop_error}, {}, true},
      {R"({"type":"request:stop-program","data":{"programId":5}})", {stop_error}, {}, true},
      {R"({"type":"request:stop-program","data":[]})", {stop_error}, {}, true},
      {R"({"type":"request:stop-program","data":{"id":"p1"}})", {stop_error}, {}, true},
      {R"({"type":"request:stop-program","data":{"programId":"p1","programId":"p1"}})", {stop_error}, {}, true},
      {R"({"type":"request:start-program","data":{"programId":"gone","programId":"p1"}})",
       {"Got an advisory to start a program but could not deserialize the request."}, {}, true},
      {R"({"type":"request:remove-program","data":{"programId":"p1","programId":"p1"}})",
       {"Got an advisory to remove a docker program but could not deserialize the request."}, {}, true},
      {R"({"type":"request:stop-program","data":{"programId":"p1"}})",
       {"Attempting to stop program 'p1'.", "Container with name p1 exists, stopping."}, {"POST /containers/p1/stop"},
       false},
      {R"({"type":"request:stop-program","data":{"programId":"gone"}})", {"Attempting to stop program 'gone'."}, {}, true},
      {R"({"type":"request:start-program","data":{"programId":"p1","extra":true}})",
       {"Attempting to start program 'p1'.", "Container with name p1 exists, starting."}, {"POST /containers/p1/start"},
       false},
      {R"({"type":"request:start-program","data":null})",
       {"Got an advisory to start a program but could not deserialize the request."}, {}, true},
      {R"({"type":"request:remove-program","data":"p1"})",
       {"Got an advisory to remove a docker program but could not deserialize the request."}, {}, true},
      {R"({"type":"deploy:advise"})", {deploy_error}, {}, true},
      {R"({"type":"deploy:advise","data":{"deviceName":"d","buildId":"b"}})", {deploy_error}, {}, true},
      {R"({"type":"deploy:advise","data":[1,2,3,4,5]})", {deploy_error}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    // Requests are counted from this point, so each row sees only the requests caused by its own
    // dispatch.
    const auto before = engine.requests().size();
    const auto result = dispatch(pool, row.payload);
    std::vector<std::string> seen;
    const auto requests = engine.requests();
    for (auto i = before; i < requests.size(); ++i) {
      // Listings are left out so a row lists only actions. rfind(..., 0) == 0 is a prefix test, so
      // it also drops listing targets that carry a query.
      if (requests[i].target.rfind("/containers/json", 0) == 0) continue;
      // Everything from the first ? onward is cut off, so a target like /containers/p1/stop?x=1
      // reads as /containers/p1/stop. When find returns npos, the whole target is kept.
      seen.push_back(requests[i].method + " " + requests[i].target.substr(0, requests[i].target.find('?')));
    }
    EXPECT_EQ(result.messages, row.messages);
    EXPECT_EQ(seen, row.engine_requests);
    EXPECT_EQ(result.program_logs_current, row.program_logs_current);
  }
}

TEST_F(Dispatch, AnUnusableDockerHostEndsTheHandlerWithItsError) {
  // An ftp scheme cannot serve as a Docker host, so client setup fails after the attempt has been
  // logged.
  DockerHostFor docker("ftp://nowhere");
  testing::BlockingWorkPool pool(2);
  // A data member that is a one-string array is read as the program id, unlike the empty array in
  // the routing rows.
  const auto result = dispatch(pool, R"({"type":"request:start-program","data":["p1"]})");
  ASSERT_EQ(result.messages.size(), 2U);
  EXPECT_EQ(result.messages[0], "Attempting to start program 'p1'.");
  // rfind from position 0 returns 0 exactly when the message starts with the fixed prefix; any
  // error text may follow it.
  EXPECT_EQ(result.messages[1].rfind("Could not set up the Docker client: ", 0), 0U) << result.messages[1];
}

// The real Engine: stop, start and remove a real container by its program id, as the cloud would.
TEST_F(Dispatch, StopsStartsAndRemovesARealContainer) {
  testing::BlockingWorkPool pool(2);
  // Uses the machine's own Docker settings instead of a double; ASSERT_TRUE ends the test here if
  // no client can be built.
  const auto client = docker::Client::from_local_defaults();
  ASSERT_TRUE(client);
  const auto name = testing::test_container_name("dispatch");
  // The container's command is sleep 600, so once started it keeps running long enough for the
  // stop step.
  testing::run_on(pool, testing::create_test_container(*client, name, {"sleep", "600"}));
  // Wraps the generated name as a JSON string; the name is joined in as it stands, without
  // escaping.
  const auto quote = [](const std::string& text) { return "\"" + text + "\""; };

  // Starting a program that exists clears the flag, as starting p1 does in the routing rows.
  auto result = dispatch(pool, R"({"type":"request:start-program","data":{"programId":)" + quote(name) + "}}");
  EXPECT_EQ(result.messages.at(0), "Attempting to start program '" + name + "'.");
  EXPECT_FALSE(result.program_logs_current);
  EXPECT_EQ(testing::run_on(pool, testing::container_status(*client, name)), "running");

  // Stop is sent with data as a one-element array, the other accepted form.
  result = dispatch(pool, R"({"type":"request:stop-program","data":[)" + quote(name) + "]}");
  EXPECT_EQ(result.messages.at(0), "Attempting to stop program '" + name + "'.");
  EXPECT_EQ(testing::run_on(pool, testing::container_status(*client, name)), "exited");

  // Removal also clears the flag and leaves the container reported as missing.
  result = dispatch(pool, R"({"type":"request:remove-program","data":{"programId":)" + quote(name) + "}}");
  EXPECT_FALSE(result.program_logs_current);
  EXPECT_EQ(testing::run_on(pool, testing::container_status(*client, name)), "missing");
  testing::run_on(pool, testing::remove_test_container(*client, name));
}

// A program id that would name one of the agent's own entries of the programs directory fails the deployment
// as an unreadable manifest does, and the cloud hears that the build failed; nothing else is asked or touched.
TEST_F(Dispatch, ADeploymentForAnIdOfTheAgentsOwnEntriesIsRefusedLikeAnUnreadableManifest) {
  const testing::TrustTestCa trust;
  testing::TempDir dir;
  // The agent config read by the API client that make_api builds below.
  dir.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\nhttp_port: 9000\n");
  testing::CloudDouble cloud;
  // Only the build-log and failure-status endpoints answer 200; these are the two posts a refused
  // deployment makes.
  for (const char* path : {"/agent/authenticated/builds/add-log", "/agent/authenticated/builds/set-status/failed"}) {
    cloud.route("POST", path, Reply::with(200));
  }
  // The programs listing answers 500. Accepted ids are checked only for asking it first, not for
  // what happens after.
  cloud.route("GET", "/agent/authenticated/programs", Reply::with(500, "down"));
  auto through_cloud = testing::surroundings_in(dir);
  // make_api is replaced so that every API client a handler builds uses this config and the cloud
  // double's base URL. The lambda captures dir and cloud by reference, and both live until the
  // test ends.
  through_cloud.make_api = [&] {
    return api::AgentApi(config::AgentConfig(dir.path() / "config/default.yml"), cloud.base_url());
  };
  const parts::ScopedSurroundings cloud_for_every_use(std::move(through_cloud));
  HttpDouble engine;
  // This engine double has no routes and is checked at the end for having received nothing, so no
  // row in this test reaches Docker.
  DockerHostFor docker("tcp://127.0.0.1:" + std::to_string(engine.port()));
  testing::BlockingWorkPool pool(2);

  // Builds a full deploy:advise message that differs only in program.id and the matching buildId,
  // so any refusal can come only from the id.
  const auto advise = [](const std::string& id) {
    nlohmann::json data = {{"deviceName", "d"},
                           {"buildId", "b-" + id},
                           {"registry", {{"host", "r"}, {"username", "u"}, {"password", "p"}}},
                           {"program", {{"id", id}, {"name", "n"}, {"bundleUrl", "http://127.0.0.1:1/b.zip"},
                                        {"imageName", "i"}}},
                           {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
    return nlohmann::json{{"type", "deploy:advise"}, {"data", data}}.dump();
  };
  struct Row {
    std::string id;
    bool refused;
  };
  // Refused: log_positions itself, dot and dot-dot, any id starting with a dot (..x included), any
  // id with a slash, and the empty id. log_positions2 and app.v2 are accepted, so the match on
  // log_positions is exact and a dot inside a name is allowed.
  const Row rows[] = {{"log_positions", true}, {".", true},           {"..", true},        {".hidden", true},
                      {".deploy-1", true},     {".bundle-x", true},   {"a/b", true},       {"", true},
                      {"log_positions2", false}, {"app.v2", false}, {"..x", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto before = cloud.requests().size();
    const auto result = dispatch(pool, advise(row.id));
    const auto requests = cloud.requests();
    std::vector<std::string> seen;
    for (auto i = before; i < requests.size(); ++i) seen.push_back(requests[i].method + " " + requests[i].path);
    if (row.refused) {
      EXPECT_EQ(result.messages,
                (std::vector<std::string>{
                    "Got an advisory to start deployment but could not deserialize the request.",
                    "Informed cloud of build log message: "
                    "Deployment failed. Could not perform un-bundle step successfully.",
                    "Informed cloud of build deployment failure."}));
      EXPECT_EQ(seen, (std::vector<std::string>{"POST /agent/authenticated/builds/add-log",
                                                "POST /agent/authenticated/builds/set-status/failed"}));
      // Guards the index below: with no new request, requests[before] would be out of range.
      EXPECT_FALSE(requests.size() == before);
      if (requests.size() == before) continue;
      // The first new request is the add-log post. Its body carries this row's buildId, the error
      // log type and the message with the [Agent] prefix.
      const auto body = nlohmann::json::parse(requests[before].body);
      EXPECT_EQ(body["buildId"], "b-" + row.id);
      EXPECT_EQ(body["buildLogType"], "error");
      EXPECT_EQ(body["message"], "[Agent] Deployment failed. Could not perform un-bundle step successfully.");
    } else {
      // Taken as a deployment, which asks for the device's programs first.
      EXPECT_FALSE(seen.empty());
      // The continue keeps seen.front() from being called on an empty vector when the expectation
      // above has already failed.
      if (seen.empty()) continue;
      EXPECT_EQ(seen.front(), "GET /agent/authenticated/programs");
      EXPECT_FALSE(result.messages.empty());
      if (result.messages.empty()) continue;
      EXPECT_EQ(result.messages.front(), "Parsing manifest as part of advisory to start deployment.");
    }
  }
  // Across all rows, nothing reached the Docker Engine double.
  EXPECT_TRUE(engine.requests().empty());
}

}  // namespace
}  // namespace velmora::parts::cc
