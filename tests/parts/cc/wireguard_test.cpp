// The WireGuard refresh against the cloud double, with `sudo`, `wg-quick` and `sysctl` stubbed and the real
// `ip`: the file it writes, the commands it runs, its cloud requests and its log lines.

#include "parts/cc/wireguard_refresh.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parts/api/get_local_state.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/constants.hpp"
#include "platform/base64.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/no_channels.hpp"
#include "support/captured_stderr.hpp"
#include "support/cloud_double.hpp"
#include "support/command_stubs.hpp"
#include "support/eventually.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace velmora::parts::cc {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;

// The three cloud routes a refresh uses, in the order a successful one calls them: it reports the
// local state, fetches the configuration, then posts the notice that the relay changes are done.
constexpr const char* LOCAL_STATE_PATH = "/agent/authenticated/local-state";
constexpr const char* CONFIG_PATH = "/agent/authenticated/cloud-link/config";
constexpr const char* NOTICE_PATH = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";

// Each key is searched for in the captured output by the tests, so a key that leaks into any log
// line fails them; the old private key lives only in OLD_CONFIG, so a leak of the file being
// replaced is caught as well.
constexpr const char* PRIVATE_KEY = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
constexpr const char* PRESHARED_KEY = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
constexpr const char* OLD_PRIVATE_KEY = "oK92YM5Lt1yT38dXo0qJv2iesc+9c52cg0xHToCBpDB=";
// The preshared key is spelt with no spaces round '=' and carries a trailing comment, so the
// secret filter has to find it in a looser form than the private key's.
const std::string CONFIG = std::string("[Interface]\nPrivateKey = ") + PRIVATE_KEY +
                           "\nAddress = 10.8.0.2/24\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                           "PresharedKey=" + PRESHARED_KEY + " # shared with the relay\n"
                           "Endpoint = relay.example:51820\nAllowedIPs = 10.8.0.0/24\n";
// Only an Interface section, enough to tell the old file from the new one by content.
const std::string OLD_CONFIG = std::string("[Interface]\nPrivateKey = ") + OLD_PRIVATE_KEY + "\n";

// sudo is a pass-through stub, so each command is recorded twice: once as the sudo call and once
// as the command it hands on to. There is no "wg-quick down" because the interface does not exist
// here and the refresh skips taking it down.
const std::vector<std::string> UP_AND_FORWARDING = {"sudo wg-quick up corvane0", "wg-quick up corvane0",
                                                    "sudo sysctl net.ipv4.ip_forward=1",
                                                    "sysctl net.ipv4.ip_forward=1"};

// The reply shape the cloud double serves: the configuration as base64 text under
// wireguardConfigFile in a JSON object.
std::string config_reply(const std::string& config) {
  return R"({"wireguardConfigFile":")" + base64::encode(config) + R"("})";
}

// Permission bits only, with the file-type bits masked off; 0 when stat fails, so a missing file
// can never pass a check against 0600.
unsigned mode_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Each test gets its own temporary directory holding the agent configuration and the wireguard
// directory, a cloud double that answers all three routes with success, and stubs for wg-quick and
// sysctl.
class WireguardRefresh : public ::testing::Test {
 protected:
  // Declared first: the test authority stays trusted while anything else of the fixture lives.
  testing::TrustTestCa trust_;

  void SetUp() override {
    // The records compared are those of the agent's default level, whatever a test before this one set.
    logging::set_up(logging::Level::info);
    // The identity the API client reads; every request it sends carries this secret in its
    // Agent-Secret header, as the first test checks.
    dir_.write("config/default.yml", "agent_id: agent-1\nagent_secret: s3cr3t\n");
    // The directory config_file_ lives in, made before any refresh runs.
    fs::create_directories(dir_.path() / "wireguard");
    // sudo forwards to the command it names, so both show in calls(); wg-quick and sysctl succeed
    // until a test sets an answer for them.
    stubs_.add_pass_through("sudo");
    stubs_.add("wg-quick");
    stubs_.add("sysctl");
    // The default routes make a whole refresh succeed; tests replace one route at a time to drive
    // a failure.
    cloud_.route("POST", LOCAL_STATE_PATH, Reply::with(200));
    cloud_.route("GET", CONFIG_PATH, Reply::with(200, config_reply(CONFIG)));
    cloud_.route("POST", NOTICE_PATH, Reply::with(200));
  }
  // The clock is fixed at noon by default, outside the quiet window of 5:00:00 to 5:02:59, so a
  // refresh runs whatever the real time is.
  RefreshSettings settings(TimeOfDay now = {12, 0, 0}) {
    RefreshSettings out;
    // A fresh client for each call, reading the fixture's configuration file and pointed at the
    // double's base URL.
    out.make_api = [this] {
      return api::AgentApi(config::AgentConfig(dir_.path() / "config/default.yml"), cloud_.base_url());
    };
    out.down_pause = 50ms;
    out.clock = [now] { return now; };
    return out;
  }

  // One refresh to its end; its log records as "LEVEL: message".
  std::vector<std::string> refresh(RefreshSettings with) {
    // Capture starts just before this refresh and ends with it, so the returned records are its
    // own.
    testing::CapturedStderr captured;
    // run_on blocks this thread until the refresh coroutine has finished on the pool.
    testing::run_on(pool_, get_latest_wireguard_config(std::move(with)));
    std::vector<std::string> out;
    for (const auto& line : captured.lines()) out.push_back(testing::log_record(line));
    return out;
  }
  std::vector<std::string> refresh() { return refresh(settings()); }

  // Every request the double has recorded since the fixture began, in arrival order; tests that
  // run more than one refresh count from a saved size.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : cloud_.requests()) out.push_back(request.method + " " + request.path);
    return out;
  }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  fs::path config_file_ = dir_.path() / "wireguard" / "corvane0.conf";
  // Also built from dir_, and so also declared after it.
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(dir_)};
  testing::CloudDouble cloud_;
  testing::CommandStubs stubs_;
  // Declared last, so it is destroyed first, before the double, the stubs and the directory that
  // its work may still use.
  testing::BlockingWorkPool pool_{2};
};

TEST_F(WireguardRefresh, WritesTheFileRestartsTheInterfaceAndTellsTheCloud) {
  const auto records = refresh();
  EXPECT_EQ(records, (std::vector<std::string>{
                         "INFO: Initiating request to get latest Wireguard config.",
                         "INFO: Informed cloud of local system state.",
                         "INFO: Bringing down interface corvane0",
                         "INFO: Could not find interface corvane0 to bring down.",
                         "INFO: Wireguard interface configuration file updated successfully",
                         "INFO: Bringing up interface corvane0",
                         "INFO: Ensuring packet forwarding is enabled",
                         "INFO: Kernel packet forwarding enabled",
                         "INFO: Wireguard interface restarted successfully",
                         "INFO: Informed cloud that the latest relay configuration requests have been met.",
                     }));
  // The file holds exactly the decoded configuration.
  EXPECT_EQ(testing::read_file(config_file_), CONFIG);
  // The file holds keys, so only its owner may read or write it.
  EXPECT_EQ(mode_of(config_file_), 0600u);
  // No "wg-quick down" call: the fourth record says the interface was not found.
  EXPECT_EQ(stubs_.calls(), UP_AND_FORWARDING);
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + std::string(LOCAL_STATE_PATH), "GET " + std::string(CONFIG_PATH),
                                               "POST " + std::string(NOTICE_PATH)}));
  // The routes of this machine, as `ip` lists them.
  const auto state = api::get_local_state::get_local_state();
  ASSERT_TRUE(state) << state.error();
  // The first request is the local-state report, whose body is that state as JSON.
  EXPECT_EQ(cloud_.requests()[0].body, *state->to_json());
  // The completion notice is the third request and carries no body.
  EXPECT_EQ(cloud_.requests()[2].body, "");
  for (const auto& request : cloud_.requests()) EXPECT_EQ(request.header("Agent-Secret"), "s3cr3t");
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(config_file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(WireguardRefresh, AFileReadableByOthersIsReplacedAndTheNewContentIsNeverReadableByThem) {
  // The old file starts readable by group and others, so a new file that took over its mode would
  // expose the new key.
  dir_.write("wireguard/corvane0.conf", OLD_CONFIG);
  fs::permissions(config_file_, static_cast<fs::perms>(0644));
  // Watches the path throughout the write: whatever file it opens, the new content only ever with mode 0600.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  std::atomic<int> wide_new_content{0};
  // Runs alongside the refresh, opening the path again and again until the refresh has ended.
  std::thread reader([&] {
    while (!stop) {
      const int fd = ::open(config_file_.c_str(), O_RDONLY | O_CLOEXEC);
      // An open that fails is not counted as a look; the loop just tries again.
      if (fd < 0) continue;
      // The mode is taken with fstat on the open descriptor, so it belongs to the same file whose
      // content is read, even if the path is swapped between the open and the read.
      struct stat info {};
      ::fstat(fd, &info);
      // Room for the whole new content plus one byte; only whether the new private key is present
      // matters.
      std::string content(CONFIG.size() + 1, '\0');
      const auto got = ::read(fd, content.data(), content.size());
      ::close(fd);
      content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      // Counts a look that finds the new key in a file with any group or other bit set; for
      // example 0644 & 077 = 044, which is counted, while 0600 & 077 = 0, which is not.
      if (content.find("PrivateKey = " + std::string(PRIVATE_KEY)) != std::string::npos && (info.st_mode & 077) != 0)
        ++wide_new_content;
      ++looks;
    }
  });
  const auto records = refresh();
  stop = true;
  reader.join();
  // Without at least one look, a zero count below would prove nothing.
  EXPECT_GT(looks, 0);
  EXPECT_EQ(wide_new_content, 0);
  EXPECT_EQ(testing::read_file(config_file_), CONFIG);
  EXPECT_EQ(mode_of(config_file_), 0600u);
  EXPECT_NE(std::find(records.begin(), records.end(), "INFO: Wireguard interface configuration file updated successfully"),
            records.end());
}

TEST_F(WireguardRefresh, ARefusedOrUnusableConfigurationLeavesTheOldFile) {
  struct Row {
    const char* name;
    Reply config;
    std::vector<std::string> errors;  // the ERROR records, in order
    std::vector<std::string> calls;
  };
  // Three ways to fail: a 404 ends the refresh before the interface is touched; a JSON object
  // without wireguardConfigFile fails at column 11, the closing brace of {"other":1}; text that is
  // not base64 still runs the interface commands, yet both the file error and the restart error
  // are logged and the old file stays.
  const Row rows[] = {
      {"refused",
       Reply::with(404),
       {"ERROR: QVX-E10015 - Could not make successful API request to get latest Wireguard config. Status code of 404."},
       {}},
      {"not a configuration reply",
       Reply::with(200, R"({"other":1})"),
       {"ERROR: The Wireguard configuration reply is unreadable: missing field `wireguardConfigFile` at line 1 column 11"},
       {}},
      {"not base64",
       Reply::with(200, R"({"wireguardConfigFile":"not base64!"})"),
       {"ERROR: Could not update local Wireguard interface configuration file",
        "ERROR: Could not restart the local Wireguard interface"},
       UP_AND_FORWARDING},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the old file with a private mode, so an unchanged file afterwards shows
    // the refresh left it alone.
    dir_.write("wireguard/corvane0.conf", OLD_CONFIG);
    fs::permissions(config_file_, static_cast<fs::perms>(0600));
    // Stub calls and cloud requests add up over the rows; only those after these marks belong to
    // this row.
    const auto calls_before = stubs_.calls().size();
    const auto requests_before = cloud_.requests().size();
    // Only the fetch route changes; the report and the notice keep their success replies.
    cloud_.route("GET", CONFIG_PATH, row.config);
    std::vector<std::string> errors;
    for (const auto& record : refresh())
      if (record.rfind("ERROR: ", 0) == 0) errors.push_back(record);
    EXPECT_EQ(errors, row.errors);
    EXPECT_EQ(testing::read_file(config_file_), OLD_CONFIG);
    const auto calls = stubs_.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()), row.calls);
    // The local state and the fetch, and no notice.
    EXPECT_EQ(cloud_.requests().size() - requests_before, 2u);
  }
}

TEST_F(WireguardRefresh, AFailedLocalStateReportDoesNotStopTheRefresh) {
  struct Row {
    unsigned status;
    std::string error;
  };
  // Any status other than 200 counts as a failed report: 204 is logged just like 500.
  const Row rows[] = {
      {500, "ERROR: QVX-E10011 - Cannot notify the server of the local system state. Status code of 500."},
      {204, "ERROR: QVX-E10011 - Cannot notify the server of the local system state. Status code of 204."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    cloud_.route("POST", LOCAL_STATE_PATH, Reply::with(row.status));
    const auto records = refresh();
    // Guards the index below, so a short list fails the test rather than being read out of range.
    EXPECT_GE(records.size(), 2u);
    if (records.size() < 2u) continue;
    // The error comes right after the opening record, and the refresh still goes on to the notice,
    // which is always the last record.
    EXPECT_EQ(records[1], row.error);
    EXPECT_EQ(records.back(), "INFO: Informed cloud that the latest relay configuration requests have been met.");
  }
}

TEST_F(WireguardRefresh, AnInterfaceThatDoesNotComeUpIsReportedWithoutTheKeys) {
  // wg reports a key it cannot read by quoting it; the old file's keys and the new file's both stay out.
  dir_.write("wireguard/corvane0.conf", OLD_CONFIG);
  // wg-quick up fails and quotes all three keys in its error message, as wg does with a key it
  // cannot read.
  stubs_.answer("wg-quick", "up",
                {1, "", std::string("Key is not the correct length or format: `") + PRIVATE_KEY + "' `" + PRESHARED_KEY +
                            "' `" + OLD_PRIVATE_KEY + "'"});
  testing::CapturedStderr captured;
  testing::run_on(pool_, get_latest_wireguard_config(settings()));
  // The raw captured text, not just the parsed records, so a key in any line of output fails the
  // check.
  const auto text = captured.text_so_far();
  std::vector<std::string> records;
  for (const auto& line : captured.lines()) records.push_back(testing::log_record(line));
  for (const char* key : {PRIVATE_KEY, PRESHARED_KEY, OLD_PRIVATE_KEY}) EXPECT_EQ(text.find(key), std::string::npos);
  // The last five records: forwarding is still ensured after the failed up, and then the restart
  // as a whole is reported as failed.
  const std::vector<std::string> tail(records.end() - 5, records.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO: Bringing up interface corvane0",
                      "ERROR: QVX-E10013 - Could not bring up the Wireguard interface. Key is not the correct length "
                      "or format: `[REDACTED]' `[REDACTED]' `[REDACTED]'",
                      "INFO: Ensuring packet forwarding is enabled",
                      "INFO: Kernel packet forwarding enabled",
                      "ERROR: Could not restart the local Wireguard interface",
                  }));
  EXPECT_EQ(stubs_.calls(), UP_AND_FORWARDING);
  // Only the report and the fetch: a restart that failed sends no notice.
  EXPECT_EQ(paths().size(), 2u) << "no notice";
}

TEST_F(WireguardRefresh, FailedForwardingAndARefusedNoticeAreLoggedAndTheFileStays) {
  // sysctl exits with code 1, so enabling forwarding fails.
  stubs_.answer("sysctl", "", {1});
  // The notice is refused with 401, which is logged with the generic authentication error.
  cloud_.route("POST", NOTICE_PATH, Reply::with(401));
  const auto records = refresh();
  // A forwarding failure does not fail the restart: "restarted successfully" still follows it, and
  // the notice is still sent.
  const std::vector<std::string> tail(records.end() - 4, records.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO: Ensuring packet forwarding is enabled",
                      "ERROR: Could not enable kernel packet forwarding (second layer)",
                      "INFO: Wireguard interface restarted successfully",
                      "ERROR: QVX-E10002 - Unhandled/unknown authentication error.",
                  }));
  // Neither failure touches the file that was already written.
  EXPECT_EQ(testing::read_file(config_file_), CONFIG);
}

TEST_F(WireguardRefresh, DoesNothingFromFiveToThreeMinutesPastFive) {
  struct Row {
    TimeOfDay now;
    bool quiet;
  };
  // Boundaries traced: 4:59:59 is just before the window, 5:00:00 and 5:02:59 are inside it,
  // 5:03:00 is past it, and 17:01:00 shows that only 5 in the morning counts, not 5 in the
  // afternoon.
  const Row rows[] = {{{4, 59, 59}, false}, {{5, 0, 0}, true},    {{5, 1, 30}, true},
                      {{5, 2, 59}, true},   {{5, 3, 0}, false},   {{17, 1, 0}, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.now.hour) + ":" + std::to_string(row.now.minute) + ":" +
                 std::to_string(row.now.second));
    EXPECT_EQ(in_quiet_window(row.now), row.quiet);
  }
  // Inside the window a refresh logs nothing, runs no command and sends no request.
  EXPECT_TRUE(refresh(settings({5, 1, 30})).empty());
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(stubs_.calls().empty());
  EXPECT_FALSE(refresh(settings({5, 3, 0})).empty());
  // Three requests, all from the second refresh, since the first sent none.
  EXPECT_EQ(paths().size(), 3u);
}

TEST_F(WireguardRefresh, TwoRefreshesRequestedTogetherRestartTheInterfaceOneAfterTheOther) {
  // Slows wg-quick up so that two restarts running at once would show up as interleaved calls.
  stubs_.answer("wg-quick", "up", {0, "", "", 0.2});
  auto first = asio::co_spawn(pool_, get_latest_wireguard_config(settings()), asio::use_future);
  auto second = asio::co_spawn(pool_, get_latest_wireguard_config(settings()), asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  // The cloud requests of the two may cross; the interface commands may not.
  auto seen = paths();
  // Sorted because the two refreshes' requests may arrive in any order; only which requests were
  // made is fixed.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"GET " + std::string(CONFIG_PATH), "GET " + std::string(CONFIG_PATH),
                                            "POST " + std::string(LOCAL_STATE_PATH),
                                            "POST " + std::string(LOCAL_STATE_PATH), "POST " + std::string(NOTICE_PATH),
                                            "POST " + std::string(NOTICE_PATH)}));
  std::vector<std::string> commands = UP_AND_FORWARDING;
  commands.insert(commands.end(), UP_AND_FORWARDING.begin(), UP_AND_FORWARDING.end());
  // In exact order: one whole up-and-forwarding sequence, then the other; any interleaving fails
  // the match.
  EXPECT_EQ(stubs_.calls(), commands);
}

TEST_F(WireguardRefresh, ALocalStateReportThatIsNeverAnsweredDoesNotStopTheNextRefresh) {
  // The first report is held unanswered for good; later ones are answered.
  std::atomic<int> reports{0};
  // fetch_add returns the count before the increment, so only the first report (count 0) is held
  // forever; later ones get a 200.
  cloud_.route("POST", LOCAL_STATE_PATH, [&reports](const testing::RecordedRequest&) {
    Reply reply = Reply::with(200);
    reply.never = reports.fetch_add(1) == 0;
    return reply;
  });
  auto stuck = asio::co_spawn(pool_, get_latest_wireguard_config(settings()), asio::use_future);
  // Waits until the stuck report has reached the double before the next refresh starts, so the two
  // cannot race for the first reply.
  ASSERT_TRUE(cloud_.wait_for_requests(1, 30s));

  auto next = asio::co_spawn(pool_, get_latest_wireguard_config(settings()), asio::use_future);
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  next.get();
  // The first refresh is still waiting on its report, so everything after its report belongs to
  // the second refresh.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
  // Two reports but only one fetch and one notice: the stuck refresh never got past its report.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + std::string(LOCAL_STATE_PATH),
                                               "POST " + std::string(LOCAL_STATE_PATH),
                                               "GET " + std::string(CONFIG_PATH), "POST " + std::string(NOTICE_PATH)}));
  EXPECT_EQ(stubs_.calls(), UP_AND_FORWARDING);
  EXPECT_EQ(testing::read_file(config_file_), CONFIG);
}

TEST_F(WireguardRefresh, TheCommandReturnsBeforeTheRefreshHasDoneAnything) {
  // In the window the dispatched refresh would do nothing, and the requests awaited below would
  // never come.
  if (in_quiet_window(local_time_of_day())) GTEST_SKIP() << "the device clock is in the quiet window";
  // The refresh waits in its first request until the dispatch has returned.
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  // The report route blocks until `returned` is set, so the refresh cannot get past its first step
  // before the dispatch call has returned; wait_for caps the block at 30 s.
  cloud_.route("POST", LOCAL_STATE_PATH, [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 30s, [&] { return returned; });
    return Reply::with(200);
  });
  // A refused fetch ends the refresh after two requests, before the interface is touched.
  cloud_.route("GET", CONFIG_PATH, Reply::with(404));
  // parse_and_switch_message takes no settings, so the double's API factory reaches it through the
  // surroundings for the rest of the test.
  auto through_cloud = testing::surroundings_in(dir_);
  through_cloud.make_api = settings().make_api;
  const parts::ScopedSurroundings cloud_for_every_use(std::move(through_cloud));
  cc_global::SharedProgramLogsCurrent flag(pool_.get_executor(), true);
  auto manager = testing::channel_manager_without_grants(pool_.get_executor());
  testing::CapturedStderr captured;
  // This must return while the refresh is still blocked in its first request; had it awaited the
  // refresh, run_on would hang until the route's 30 s wait ran out.
  testing::run_on(pool_, parse_and_switch_message(R"({"type":"wireguard:let-latest-config","data":{"x":1}})", manager,
                                                  flag));
  {
    // Set under the mutex so the route's predicate cannot miss the change between its check and
    // its wait.
    std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_all();
  EXPECT_TRUE(cloud_.wait_for_requests(2, 30s));
  // The refresh ends at the refused fetch.
  EXPECT_TRUE(testing::eventually([&] { return captured.text_so_far().find("QVX-E10015") != std::string::npos; }));
  const auto lines = captured.lines();
  ASSERT_FALSE(lines.empty());
  // The first record is the dispatch's own line, written before the refresh begins.
  EXPECT_EQ(testing::log_record(lines.front()), "INFO: Responding to request to get latest Wireguard config.");
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST " + std::string(LOCAL_STATE_PATH), "GET " + std::string(CONFIG_PATH)}));
}

TEST(WireguardInterface, TakesDownAnExistingInterfaceAndReportsWhatFails) {
  testing::CommandStubs stubs;
  stubs.add_pass_through("sudo");
  stubs.add("wg-quick");
  testing::CapturedStderr captured;
  // The loopback interface exists everywhere.
  EXPECT_TRUE(wireguard::bring_down_wireguard_interface("lo"));
  // wg-quick down now fails; its standard output is dropped and only its standard error goes into
  // the error record.
  stubs.answer("wg-quick", "down", {1, "ignored output", "wg-quick: `lo' is not a WireGuard interface\n"});
  EXPECT_FALSE(wireguard::bring_down_wireguard_interface("lo"));
  // An absent interface is not an error: it is logged at info and no command runs, since calls()
  // shows only the two attempts on lo.
  EXPECT_FALSE(wireguard::bring_down_wireguard_interface("corvane-none0"));
  EXPECT_EQ(stubs.calls(), (std::vector<std::string>{"sudo wg-quick down lo", "wg-quick down lo", "sudo wg-quick down lo",
                                                     "wg-quick down lo"}));
  std::vector<std::string> records;
  for (const auto& line : captured.lines()) records.push_back(testing::log_record(line));
  EXPECT_EQ(records, (std::vector<std::string>{
                         "ERROR: QVX-E10012 - Could not bring down the Wireguard interface. wg-quick: `lo' is not a "
                         "WireGuard interface",
                         "",  // the standard error's own line break, kept
                         "INFO: Could not find interface corvane-none0 to bring down.",
                     }));
}

TEST(WireguardInterface, CommandsThatCannotStartAreReported) {
  testing::CommandStubs stubs;  // and nothing else on the search path
  testing::CapturedStderr captured;
  {
    // The search path holds only the empty stub directory, so ip, sudo, wg-quick and sysctl all
    // fail to start.
    testing::ScopedSearchPath path(stubs.directory().string());
    // Down fails at the existence check because `ip` cannot start, so its error is about checking
    // for the interface, not about bringing it down.
    EXPECT_FALSE(wireguard::bring_down_wireguard_interface("corvane0"));
    // Up's error carries the operating system's message for a missing program, errno 2.
    EXPECT_FALSE(wireguard::bring_up_wireguard_interface("corvane0"));
    wireguard::enable_packet_forwarding();
  }
  std::vector<std::string> records;
  for (const auto& line : captured.lines()) records.push_back(testing::log_record(line));
  EXPECT_EQ(records, (std::vector<std::string>{
                         "ERROR: QVX-E10014 - Could not check if the interface in question existed. Checked for "
                         "interface corvane0",
                         "ERROR: QVX-E10013 - Could not bring up the Wireguard interface. No such file or directory "
                         "(os error 2)",
                         "ERROR: Could not enable kernel packet forwarding (second layer)",
                     }));
}

TEST(WireguardSecrets, KeysOfEitherKindAreReplacedWhereverTheyAppear) {
  wireguard::SecretFilter secrets;
  // Keys are found whatever their case (privatekey), with CRLF line ends, with extra spaces round
  // '=', and with a trailing comment; public keys are not secrets.
  secrets.add_configuration("[Interface]\r\nprivatekey=abc123=\r\n# PrivateKey = commented\n[Peer]\n"
                            "  PresharedKey =  def456=   # note\nPublicKey = pub789=\nPrivateKey =\n");
  // Every occurrence is replaced, not only the first, and the public key stays as it is.
  EXPECT_EQ(secrets.redact("abc123= and def456= twice: abc123=, pub789="),
            "[REDACTED] and [REDACTED] twice: [REDACTED], pub789=");
}

TEST_F(WireguardRefresh, AReplyOfTheWrongShapeIsNotQuotedInTheLog) {
  // The whole configuration as a bare string: the reader would quote it in its error.
  cloud_.route("GET", CONFIG_PATH, Reply::with(200, "\"" + base64::encode(CONFIG) + "\""));
  const auto records = refresh();
  // The opening line, the report's success, and the unreadable-reply error.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2],
            "ERROR: The Wireguard configuration reply is unreadable: invalid type: string \"[REDACTED]\", expected "
            "struct CloudLinkGetWireguardConfigResponse at line 1 column " +
                std::to_string(base64::encode(CONFIG).size() + 2));
  // The base64 text appears nowhere in the record, since the quoted value itself is replaced.
  EXPECT_EQ(records[2].find(base64::encode(CONFIG)), std::string::npos);
}

}  // namespace
}  // namespace velmora::parts::cc
