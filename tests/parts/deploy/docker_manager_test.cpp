/*
 * Tests the deploy manager's Docker operations in two settings. The first is a scripted HTTP
 * double standing in for the Engine, which checks how a container listing maps to program statuses
 * and exactly which requests each operation sends. The second is the real Docker Engine, which
 * checks listing, removal, stopping, starting and registry pulls. Remove, stop and start each list
 * the containers first and act only when the id equals one of a container's names; a failed list
 * ends them before any further request. A shared flag starts true, and the tests expect it cleared
 * only when an operation acts on an existing container. The pull tests capture stderr at trace
 * level to show the password is never logged.
 */
#include "parts/deploy/docker_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/constants.hpp"
#include "platform/base64.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/docker_env.hpp"
#include "support/eventually.hpp"
#include "support/http_double.hpp"
#include "support/run_async.hpp"
#include "support/stand_in_engine.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::deploy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::log_message;
using testing::run_on;

// Reduces each captured stderr line to its message with log_message, so that expectations ignore
// the rest of the record. The raw lines still carry a level marker such as "ERROR: ", which some
// tests check separately.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(log_message(line));
  return out;
}

// ---- against a scripted Engine: the mapping and the exact requests ----

TEST(DockerManagerList, MapsContainersUnderTheirFirstNameFirstListedWins) {
  testing::HttpDouble engine;
  // Covers the mapping's edge cases. Only the first entry's "a" survives: neither "//a" nor b's
  // second name "/a" replaces it. Entries without names, with an empty name list or without a
  // State are absent from the result. A missing Created becomes nullopt, and a negative one is
  // kept as it is.
  engine.route("GET", "/containers/json", testing::Reply::with(200, R"([
      {"Names":["/a"],"State":"running","Created":1700000000},
      {"Names":["//a"],"State":"exited","Created":1},
      {"Names":["/b","/a"],"State":"exited"},
      {"Names":[],"State":"running"},
      {"State":"running"},
      {"Names":["/no-state"]},
      {"Names":["/c"],"State":"created","Created":-5}
    ])"));
  asio::thread_pool pool(2);
  const auto listed = run_on(pool, testing::docker_manager_for(engine).list_containers());
  ASSERT_TRUE(listed) << listed.error().text();
  const std::map<std::string, ProgramStatus> expected = {
      {"a", {"a", "running", 1700000000}},
      {"b", {"b", "exited", std::nullopt}},
      {"c", {"c", "created", -5}},
  };
  EXPECT_EQ(*listed, expected);
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "GET");
  // The list asks for every container, stopped ones included, without sizes, and with an empty
  // filter object, which is the URL-encoded "{}".
  EXPECT_EQ(requests[0].target, "/containers/json?all=true&size=false&filters=%7B%7D");
}

TEST(DockerManagerLookup, MatchesAnyNameExactly) {
  // "/b" with a second name "/a" is found as a; "/ab" and "/a/b" are not a.
  const std::string listing = R"([{"Names":["/ab"],"State":"running"},{"Names":["/a/b"],"State":"running"},
                                  {"Names":["/b","/a"],"State":"running"}])";
  struct Case {
    std::string id;
    bool found;
  };
  // Each case gets a fresh double, so the request count belongs to that one stop alone: one list,
  // plus the stop request only when the id matched.
  for (const Case& c : {Case{"a", true}, Case{"b", true}, Case{"x", false}}) {
    SCOPED_TRACE(c.id);
    testing::HttpDouble engine;
    engine.route("GET", "/containers/json", testing::Reply::with(200, listing));
    engine.route("POST", "/containers/" + c.id + "/stop", testing::Reply::with(204));
    asio::thread_pool pool(2);
    cc::cc_global::SharedProgramLogsCurrent flag(pool.get_executor(), true);
    // A stop of an id that matches no name still returns success; it simply sends no stop request.
    EXPECT_TRUE(run_on(pool, testing::docker_manager_for(engine).stop_container(c.id, flag)));
    const auto requests = engine.requests();
    EXPECT_EQ(requests.size(), c.found ? 2U : 1U) << c.id;
    // Skips the indexing below when the count is wrong, so a failing case cannot read past the
    // recorded requests.
    if (requests.size() != (c.found ? 2U : 1U)) continue;
    if (c.found) {
      EXPECT_EQ(requests[1].target, "/containers/" + c.id + "/stop");
    }
    EXPECT_EQ(run_on(pool, flag.get()), !c.found) << c.id;
  }
}

TEST(DockerManagerList, AFailedListStopsEveryOperationBeforeItActs) {
  testing::HttpDouble engine;
  // The error's message is taken from the Engine's JSON "message" field, as the next check shows.
  engine.route("GET", "/containers/json", testing::Reply::with(500, R"({"message":"engine broken"})"));
  asio::thread_pool pool(2);
  cc::cc_global::SharedProgramLogsCurrent flag(pool.get_executor(), true);
  const auto manager = testing::docker_manager_for(engine);
  EXPECT_EQ(run_on(pool, manager.list_containers()).error().message, "engine broken");
  // Each operation runs its own list, so every call repeats the failing GET and then stops; this
  // is why exactly four requests are made.
  EXPECT_FALSE(run_on(pool, manager.remove_container("a", flag)));
  EXPECT_FALSE(run_on(pool, manager.stop_container("a", flag)));
  EXPECT_FALSE(run_on(pool, manager.start_container("a", flag)));
  EXPECT_TRUE(run_on(pool, flag.get()));
  EXPECT_EQ(engine.requests().size(), 4U);  // only the lists
}

TEST(DockerManagerList, AnAnswerThatIsNotAListFailsLikeOneThatIsNotJson) {
  // Taken for an empty list, any of these would report every program as not deployed.
  for (const char* body : {R"({"message":"page not found"})", "null", "42", R"("containers")", "true", "[{\"Names\""}) {
    SCOPED_TRACE(body);
    testing::HttpDouble engine;
    engine.route("GET", "/containers/json", testing::Reply::with(200, body));
    asio::thread_pool pool(2);
    cc::cc_global::SharedProgramLogsCurrent flag(pool.get_executor(), true);
    const auto manager = testing::docker_manager_for(engine);
    const auto listed = run_on(pool, manager.list_containers());
    EXPECT_FALSE(listed);
    if (listed) continue;
    EXPECT_EQ(listed.error().kind, docker::Error::Kind::decode);
    EXPECT_FALSE(run_on(pool, manager.remove_container("a", flag)));
    EXPECT_FALSE(run_on(pool, manager.stop_container("a", flag)));
    EXPECT_FALSE(run_on(pool, manager.start_container("a", flag)));
    EXPECT_TRUE(run_on(pool, flag.get()));
    EXPECT_EQ(engine.requests().size(), 4U);  // only the lists
  }
}

TEST(DockerManagerPull, SendsTheReferenceAndCredentialsAsGiven) {
  struct Case {
    std::string host;
    std::string expected_target;
  };
  // The host is put in front of the reference exactly as given, trailing slash included; an empty
  // host leaves the bare reference. ':' and '/' are percent-encoded, and the other create
  // parameters are sent empty.
  const Case cases[] = {
      {"registry.example:5000/", "/images/create?fromImage=registry.example%3A5000%2Fteam%2Fapp%3A1.0&fromSrc=&repo=&tag="
                                 "&platform=&changes="},
      {"", "/images/create?fromImage=team%2Fapp%3A1.0&fromSrc=&repo=&tag=&platform=&changes="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    testing::HttpDouble engine;
    engine.route("POST", "/images/create",
                 testing::Reply::with(200, "{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n").chunked_body());
    asio::thread_pool pool(2);
    // The quote in the password checks that the credentials are JSON-escaped, not pasted into the
    // text.
    EXPECT_TRUE(run_on(pool, testing::docker_manager_for(engine).pull_image("team/app:1.0", c.host, "user", "pa\"ss")));
    const auto requests = engine.requests();
    EXPECT_EQ(requests.size(), 1U);
    if (requests.size() != 1) continue;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.expected_target);
    EXPECT_EQ(requests[0].body, "");
    // X-Registry-Auth carries the base64 of a JSON auth object. Its serveraddress is the host with
    // its trailing slash, and the fields that are not used are null.
    const auto auth = base64::decode(requests[0].header("x-registry-auth").value_or(""));
    EXPECT_TRUE(auth);
    if (!auth) continue;
    EXPECT_EQ(*auth, R"({"username":"user","password":"pa\"ss","auth":null,"email":null,"serveraddress":")" + c.host +
                         R"(","identitytoken":null,"registrytoken":null})");
  }
}

TEST(DockerManagerPull, AnErrorItemIsAnUnexpectedErrorInItsDebugForm) {
  testing::HttpDouble engine;
  engine.route("POST", "/images/create",
               testing::Reply::with(200, R"({"status":"Pulling"}{"error":"toomanyrequests: slow down"})"));
  asio::thread_pool pool(2);
  testing::CapturedStderr captured;
  const auto pulled =
      run_on(pool, testing::docker_manager_for(engine).pull_image("app:1", "r/", "u", "secret-password"));
  const auto lines = messages(captured.lines());
  ASSERT_FALSE(pulled);
  // The password never appears, because the exact lines are compared: the attempt, then the error
  // item's debug form.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Attempting to pull image: r/app:1",
                       R"(Unexpected error while pulling image r/app:1: DockerStreamError { error: "toomanyrequests: slow down" })"}));
}

// ---- against the real Docker Engine ----

class DockerManagerEngineTest : public ::testing::Test {
 protected:
  // from_local_defaults is dereferenced, so this fixture needs a reachable local Engine. flag_ is
  // built from pool_'s executor, which works only because pool_ is declared before flag_. The
  // umask is fixed at 022 so that file modes are predictable.
  DockerManagerEngineTest() : manager_(*DockerManager::from_local_defaults()), flag_(pool_.get_executor(), true) {
    saved_umask_ = ::umask(022);
  }
  ~DockerManagerEngineTest() override {
    // Removes every container made through container(), whether or not the test passed, and then
    // restores the umask.
    for (const auto& name : containers_) run_on(pool_, testing::remove_test_container(manager_.client(), name));
    ::umask(saved_umask_);
  }
  std::string container(const std::string& suffix, std::vector<std::string> command, bool start) {
    auto name = testing::test_container_name(suffix);
    // The name is recorded before creation, so cleanup also covers a creation that failed halfway.
    containers_.push_back(name);
    run_on(pool_, testing::create_test_container(manager_.client(), name, std::move(command)));
    if (start) {
      auto started = run_on(pool_, manager_.client().request("POST", "/containers/" + name + "/start"));
      EXPECT_TRUE(started) << started.error().text();
    }
    return name;
  }
  // The tests expect "running", "exited" or "missing" from container_status.
  std::string status(const std::string& name) { return run_on(pool_, testing::container_status(manager_.client(), name)); }
  // The positions file lives under the temp directory because surroundings_ points the programs
  // paths there.
  fs::path positions_file(const std::string& id) const { return temp_.path() / "programs" / "log_positions" / (id + ".json");
  }
  // Start stores its timestamp in microseconds, so the start test brackets the stored value with
  // two readings of this.
  static std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  testing::TempDir temp_;
  // Declared after temp_ so that the directory exists before the surroundings point into it.
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(temp_)};
  testing::BlockingWorkPool pool_{4};
  DockerManager manager_;
  cc::cc_global::SharedProgramLogsCurrent flag_;
  std::vector<std::string> containers_;
  mode_t saved_umask_ = 0;
};

TEST_F(DockerManagerEngineTest, ListsStoppedContainersToo) {
  const auto running = container("running", {"sleep", "30"}, true);
  const auto created = container("created", {"true"}, false);
  const auto exited = container("exited", {"true"}, true);
  // Waiting blocks until the short-lived container has ended, so that its listed state is "exited"
  // rather than "running".
  ASSERT_TRUE(run_on(pool_, manager_.client().request("POST", "/containers/" + exited + "/wait")));
  const auto listed = run_on(pool_, manager_.list_containers());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->at(running).state, "running");
  EXPECT_EQ(listed->at(created).state, "created");
  EXPECT_EQ(listed->at(exited).state, "exited");
  EXPECT_EQ(listed->at(exited).name, exited);
  ASSERT_TRUE(listed->at(running).created.has_value());
  // Created is in seconds since the epoch; it must lie within ten minutes of now.
  EXPECT_NEAR(static_cast<double>(*listed->at(running).created), static_cast<double>(now_micros() / 1'000'000), 600);
}

TEST_F(DockerManagerEngineTest, RemovingAMissingContainerNeitherWaitsNorClearsTheFlag) {
  const auto id = testing::test_container_name("absent");
  testing::CapturedStderr captured;
  // The 5 s limit shows that no 8-second sleep happens when nothing matched.
  ASSERT_TRUE(run_on(pool_, manager_.remove_container(id, flag_), 5s));
  EXPECT_EQ(messages(captured.lines()),
            (std::vector<std::string>{"Attempting to remove container " + id + ".", "No container with name " + id + " found."}));
  EXPECT_TRUE(run_on(pool_, flag_.get()));
}

TEST_F(DockerManagerEngineTest, RemovesARunningContainerAfterClearingTheFlagAndWaiting) {
  const auto id = container("remove", {"sleep", "60"}, true);
  testing::CapturedStderr captured;
  // Spawned as a future so that the test can look at the flag and the container while the removal
  // is still sleeping.
  auto removal = asio::co_spawn(pool_, manager_.remove_container(id, flag_), asio::use_future);
  // The flag is cleared before the sleep line is written.
  EXPECT_TRUE(testing::eventually(
      [&] { return captured.text_so_far().find("Mandatory sleep of 8 seconds") != std::string::npos; }, 30s));
  // Already false during the sleep: the flag is cleared before the wait, not after the removal.
  EXPECT_FALSE(run_on(pool_, flag_.get()));
  // The container is removed only after the mandatory sleep.
  EXPECT_EQ(status(id), "running");  // not before the wait
  // 60 s leaves room for the 8-second sleep plus the removal itself.
  ASSERT_EQ(removal.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(removal.get());
  EXPECT_EQ(messages(captured.lines()),
            (std::vector<std::string>{"Attempting to remove container " + id + ".",
                                      "Container with name " + id + " exists, starting removal.",
                                      "Mandatory sleep of 8 seconds", "Successfully removed container " + id + "."}));
  EXPECT_EQ(status(id), "missing");
}

TEST_F(DockerManagerEngineTest, ARefusedRemovalIsLoggedAndStillSucceeds) {
  // Created but not started, so that the later direct removal needs no stop.
  const auto id = container("vanish", {"sleep", "60"}, false);
  testing::CapturedStderr captured;
  auto removal = asio::co_spawn(pool_, manager_.remove_container(id, flag_), asio::use_future);
  EXPECT_TRUE(testing::eventually([&] { return captured.text_so_far().find("Mandatory sleep") != std::string::npos; }, 30s));
  // Someone else removes it during the wait: the Engine then refuses the removal.
  run_on(pool_, testing::remove_test_container(manager_.client(), id));
  ASSERT_EQ(removal.wait_for(60s), std::future_status::ready);
  // A removal the Engine refuses is logged, yet the operation still reports success.
  EXPECT_TRUE(removal.get());
  const auto lines = captured.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(log_message(lines.back()), "Failed to remove container " + id + ".");
  // The refusal is logged at error level, which the raw line's "ERROR: " marker shows.
  EXPECT_NE(lines.back().find("ERROR: "), std::string::npos);
}

TEST_F(DockerManagerEngineTest, StopsARunningContainer) {
  const auto id = container("stop", {"sleep", "60"}, true);
  testing::CapturedStderr captured;
  ASSERT_TRUE(run_on(pool_, manager_.stop_container(id, flag_)));
  // A stop logs only this line, then clears the flag and leaves the container exited.
  EXPECT_EQ(messages(captured.lines()), (std::vector<std::string>{"Container with name " + id + " exists, stopping."}));
  EXPECT_FALSE(run_on(pool_, flag_.get()));
  EXPECT_EQ(status(id), "exited");
}

TEST_F(DockerManagerEngineTest, StartResetsThePositionAlsoForARunningContainer) {
  const auto id = container("start", {"sleep", "60"}, false);
  // Seeds a stale position "5" and refresh_tailing, so that the test can see start overwrite the
  // timestamp while keeping the refresh request.
  ASSERT_TRUE(run_on(pool_, cc::program_logs::modify_log_positions(id, [&](cc::program_logs::LogPositions& p) {
    p.last_position[id] = {"5"};
    p.refresh_tailing = true;
  })));
  // The second round starts a container that is already running, which the Engine answers with
  // 304. Both rounds must count as success and both must reset the position.
  for (const char* round : {"stopped", "already running (304)"}) {
    const auto before = now_micros();
    testing::CapturedStderr captured;
    auto started = run_on(pool_, manager_.start_container(id, flag_));
    ASSERT_TRUE(started) << round << ": " << started.error().text();
    const auto after = now_micros();
    EXPECT_EQ(messages(captured.lines()), (std::vector<std::string>{"Container with name " + id + " exists, starting."}));
    EXPECT_EQ(status(id), "running");
    EXPECT_FALSE(run_on(pool_, flag_.get()));
    // Sets the flag back to true so that the second round proves start clears it again.
    run_on(pool_, flag_.set(true));
    const auto positions = run_on(pool_, cc::program_logs::read_log_positions(id));
    ASSERT_TRUE(positions);
    EXPECT_TRUE(positions->refresh_tailing) << round;
    // The stored value replaces "5" with the start time in microseconds, between the readings
    // taken before and after the call.
    const auto stored = std::stoll(*positions->get_timestamp(id));
    EXPECT_GE(stored, before) << round;
    EXPECT_LE(stored, after) << round;
  }
}

TEST_F(DockerManagerEngineTest, StartOfAMissingContainerTouchesNothing) {
  const auto id = testing::test_container_name("nothing");
  ASSERT_TRUE(run_on(pool_, manager_.start_container(id, flag_)));
  // No positions file appears and the flag stays true: nothing is touched when no container
  // matches.
  EXPECT_FALSE(fs::exists(positions_file(id)));
  EXPECT_TRUE(run_on(pool_, flag_.get()));
}

TEST_F(DockerManagerEngineTest, ARefusedStartIsReturnedAndLeavesThePosition) {
  // The command does not exist, so the Engine refuses the start with an error status. The position
  // is written only after a successful start, so no file appears.
  const auto id = container("refused", {"/no/such/program"}, false);
  const auto started = run_on(pool_, manager_.start_container(id, flag_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, docker::Error::Kind::status);
  EXPECT_FALSE(fs::exists(positions_file(id)));
}

// The pull tests log at trace with the Docker client's own records let through, to show that the password
// appears in none of them; the manager's lines are the ones without the client's "METHOD target" and "answer".
std::vector<std::string> manager_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& m : messages(lines)) {
    // Drops the Docker client's own request and answer records, keeping only the manager's lines.
    if (!m.starts_with("POST ") && !m.starts_with("answer ")) out.push_back(m);
  }
  return out;
}

class DockerManagerPullTest : public DockerManagerEngineTest {
 protected:
  // The registry host gets a trailing slash, so that reference() equals what pull_image logs for
  // the host plus image.
  std::string host() const { return testing::docker_test_env().registry + "/"; }
  std::string reference() const { return host() + testing::docker_test_env().image; }
};

TEST_F(DockerManagerPullTest, PullsFromTheRegistryWithTheRightPassword) {
  const auto& env = testing::docker_test_env();
  // Trace level lets the client's records through, so the password search covers them too.
  logging::set_up(logging::Level::trace);
  testing::CapturedStderr captured;
  const auto pulled = run_on(pool_, manager_.pull_image(env.image, host(), env.user, env.password));
  const auto text = captured.text_so_far();
  const auto lines = manager_lines(captured.lines());
  // Logging returns to info before any assertion, so that a failing check cannot leave trace
  // logging on for later tests.
  logging::set_up(logging::Level::info);
  ASSERT_TRUE(pulled) << pulled.error().debug();
  EXPECT_EQ(lines, (std::vector<std::string>{"Attempting to pull image: " + reference(),
                                             "Successfully pulled image: " + reference()}));
  EXPECT_EQ(text.find(env.password), std::string::npos);
}

TEST_F(DockerManagerPullTest, AWrongPasswordFailsWithTheServersAnswer) {
  const auto& env = testing::docker_test_env();
  // Derived from the real password, so that it is certainly wrong and still searchable in the
  // logs.
  const std::string wrong = "wrong-" + env.password;
  logging::set_up(logging::Level::trace);
  testing::CapturedStderr captured;
  const auto pulled = run_on(pool_, manager_.pull_image(env.image, host(), env.user, wrong));
  const auto text = captured.text_so_far();
  const auto all_lines = captured.lines();
  const auto lines = manager_lines(all_lines);
  logging::set_up(logging::Level::info);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().kind, docker::Error::Kind::status);
  ASSERT_EQ(lines.size(), 2U);
  // The failure line repeats the status code and the server's message from the returned error.
  const std::string expected = "Failed to pull image: " + reference() + ". Server responded with status code " +
                               std::to_string(pulled.error().status) + ": " + pulled.error().message;
  EXPECT_EQ(lines[1], expected);
  EXPECT_NE(all_lines.back().find("ERROR: "), std::string::npos);
  EXPECT_NE(pulled.error().message.find("auth"), std::string::npos) << pulled.error().message;
  EXPECT_EQ(text.find(wrong), std::string::npos);
  // The error's debug form must not contain the password either, not only the logs.
  EXPECT_EQ(pulled.error().debug().find(wrong), std::string::npos);
}

}  // namespace
}  // namespace velmora::parts::deploy
