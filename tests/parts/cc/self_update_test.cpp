/*
 * Tests for the self-update handler, which writes an update script into the test's temporary
 * directory, runs chmod on it and then starts it through systemd-run, logging each step. Each test
 * fixture swaps in a scoped search path whose stub commands record their arguments, so the tests
 * can check what was run without changing the host. Stderr is captured around each run and reduced
 * to level-and-message records, which are compared exactly. Other tests cover the JSON dispatch
 * route, the formatting of a failed command's status and output, and how the script template is
 * filled in.
 */
#include "parts/cc/program_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <csignal>
#include <regex>

#include "build_config.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/self_update.hpp"
#include "parts/constants.hpp"
#include "platform/log/logger.hpp"
#include "support/blocking_work_pool.hpp"
#include "support/captured_stderr.hpp"
#include "support/scoped_env.hpp"
#include "support/script_stubs.hpp"
#include "support/surroundings_in.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::cc::program_control {
namespace {

namespace fs = std::filesystem;
using testing::ScriptStubs;
using testing::ScopedSearchPath;
using testing::TempDir;

// First record of every handler run, including runs where a later step fails.
constexpr const char* RECEIVED = "INFO: Received self-update request. Writing update script and spawning systemd unit.";

// Wall-clock milliseconds since the epoch, read before and after a run so the timestamp in the
// unit name can be bounded.
std::int64_t now_in_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The level and message of each line logged while `work` runs.
template <typename Work>
std::vector<std::string> records_of(Work work) {
  // Only lines written to stderr while the capture is alive are seen, so `work` must finish before
  // the capture is destroyed.
  testing::CapturedStderr captured;
  work();
  std::vector<std::string> records;
  for (const auto& line : captured.lines()) records.push_back(testing::log_record(line));
  return records;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  // Runs before each test, so the recorded calls of both stubs start empty.
  void SetUp() override {
    // The records compared are those of the agent's default level, whatever a test before this one set.
    logging::set_up(logging::Level::info);
    stubs_.add("chmod");
    stubs_.add("systemd-run");
  }

  std::vector<std::string> run_handler() {
    // Putting the stub directory first makes the handler's chmod and systemd-run resolve to the
    // stubs while the real tools stay reachable for anything else.
    ScopedSearchPath path(testing::search_path_with_first(stubs_.directory()));
    return records_of([] { handle_self_update_message(); });
  }

  TempDir dir_;
  // Declared after dir_, so dir_ is built first and its path is valid here; reordering these
  // members would read an unconstructed directory.
  const fs::path script_ = dir_.path() / "corvane_auto_update.sh";
  // Holds the scoped surroundings for the whole test, which the first test shows point the
  // handler's script path at script_.
  parts::ScopedSurroundings surroundings_{testing::surroundings_in(dir_)};
  ScriptStubs stubs_;
};

TEST_F(SelfUpdateTest, WritesTheScriptForOwnerOnlyAndStartsItAsItsOwnUnit) {
  const auto before = now_in_milliseconds();
  const auto records = run_handler();
  const auto after = now_in_milliseconds();

  // Exactly one chmod call, carrying the script's full path.
  EXPECT_EQ(stubs_.calls("chmod"), (std::vector<std::vector<std::string>>{{"+x", script_.string()}}));
  const auto units = stubs_.calls("systemd-run");
  ASSERT_EQ(units.size(), 1U);
  ASSERT_EQ(units[0].size(), 4U);
  // Group 1 is the whole unit name, group 2 the process id and group 3 the millisecond timestamp.
  std::smatch unit;
  ASSERT_TRUE(std::regex_match(units[0][0], unit, std::regex("--unit=(corvane-auto-update-([0-9]+)-([0-9]+))")))
      << units[0][0];
  // The handler runs in this process, so the id in the unit name must equal the test's own pid.
  EXPECT_EQ(std::stol(unit[2]), ::getpid());
  // For example, if before is 1000 and after is 1003, a timestamp of 999 or 1004 fails.
  EXPECT_GE(std::stoll(unit[3]), before);
  EXPECT_LE(std::stoll(unit[3]), after);
  EXPECT_EQ(std::vector<std::string>(units[0].begin() + 1, units[0].end()),
            (std::vector<std::string>{"--collect", "--description=Corvane agent auto update", script_.string()}));
  EXPECT_EQ(records, (std::vector<std::string>{
                         RECEIVED, "INFO: Auto-update systemd unit '" + unit[1].str() + "' started successfully."}));

  // The stand-in chmod changed nothing: the file is as created.
  struct stat metadata {};
  ASSERT_EQ(::lstat(script_.c_str(), &metadata), 0);
  EXPECT_TRUE(S_ISREG(metadata.st_mode));
  // The chmod stub changed nothing, so this mode is the one the handler set when it created the
  // file: owner read and write only, nothing for group or others.
  EXPECT_EQ(metadata.st_mode & 0777, static_cast<mode_t>(S_IRUSR | S_IWUSR));
  const auto written = testing::read_file(script_);
  EXPECT_EQ(written, self_update_script(build_config::update_server_base));
  EXPECT_NE(written.find(std::string("UPGRADE_CHECK_HOST=\"") + build_config::update_server_base + "\""),
            std::string::npos);
  // No trace of the placeholder remains, so it was fully replaced by the configured server base.
  EXPECT_EQ(written.find(UPGRADE_CHECK_HOST_PLACEHOLDER), std::string::npos);
}

TEST_F(SelfUpdateTest, WhateverHasTheScriptsNameIsReplacedAndALinkIsNotFollowed) {
  const auto target = dir_.write("elsewhere/precious", "keep me\n");
  // The script path is made a symlink to a file that must survive the run.
  fs::create_symlink(target, script_);
  run_handler();
  EXPECT_EQ(testing::read_file(target), "keep me\n");
  // symlink_status does not follow links, so this proves the link itself was replaced by a regular
  // file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(script_)));
  EXPECT_EQ(testing::read_file(script_), self_update_script(build_config::update_server_base));

  // A stale script that anyone could run is replaced by a fresh one for its owner only.
  fs::remove(script_);
  dir_.write(script_.filename(), "echo stale\n");
  // The stale file starts with every permission bit set.
  fs::permissions(script_, fs::perms::all);
  run_handler();
  EXPECT_EQ(testing::read_file(script_), self_update_script(build_config::update_server_base));
  // The stale mode is not kept; the fresh file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(script_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The stub keeps its calls across both runs, one per run.
  EXPECT_EQ(stubs_.calls("systemd-run").size(), 2U);
}

// Each row's error is the second and last record, so the handler stops at the first failing step.
TEST_F(SelfUpdateTest, EachFailureIsLoggedAndEndsTheHandler) {
  struct Row {
    std::string name;
    std::string chmod;        // the stand-in's body; empty: no chmod on the search path
    std::string systemd_run;  // likewise
    std::optional<fs::path> script;
    std::string error;
    // Whether systemd-run was reached and its call recorded, even if it then failed.
    bool unit_started;
  };
  const fs::path missing_dir = dir_.path() / "missing" / "corvane_auto_update.sh";
  const fs::path directory = dir_.path() / "a-directory";
  fs::create_directories(directory / "inside");
  // Trailing whitespace is trimmed from captured output, and an invalid byte such as \xff comes
  // out as the fixed three-byte sequence in the expected text.
  const Row rows[] = {
      {"chmod fails", "printf ' \\n done\\xff\\n'; echo 'chmod: changing permissions: denied' >&2; exit 1", "exit 0",
       std::nullopt,
       "ERROR: Failed to make auto-update script executable. status=exit status: 1 stdout='done\xEF\xBF\xBD' "
       "stderr='chmod: changing permissions: denied'",
       false},
      {"chmod missing", "", "exit 0", std::nullopt,
       "ERROR: Failed to run chmod for auto-update script: No such file or directory (os error 2)", false},
      {"systemd-run fails", "exit 0", "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1",
       std::nullopt,
       "ERROR: Failed to start auto-update systemd unit. status=exit status: 1 stdout='' stderr='Failed to connect "
       "to bus: No such file or directory'",
       true},
      {"systemd-run killed", "exit 0", "kill -KILL $$", std::nullopt,
       "ERROR: Failed to start auto-update systemd unit. status=signal: 9 (SIGKILL) stdout='' stderr=''", true},
      {"systemd-run missing", "exit 0", "", std::nullopt,
       "ERROR: Failed to run systemd-run for auto-update: No such file or directory (os error 2)", false},
      {"no such directory", "exit 0", "exit 0", missing_dir,
       "ERROR: Could not write auto-update script to " + missing_dir.string() +
           ": No such file or directory (os error 2)",
       false},
      {"a directory at the path", "exit 0", "exit 0", directory,
       "ERROR: Could not write auto-update script to " + directory.string() + ": Is a directory (os error 21)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh stub set per row, so calls from earlier rows are not counted.
    ScriptStubs stubs;
    if (!row.chmod.empty()) stubs.add("chmod", row.chmod);
    if (!row.systemd_run.empty()) stubs.add("systemd-run", row.systemd_run);
    auto scripted = testing::surroundings_in(dir_);
    // Rows without a script path use the fixture's path, which the write succeeds on.
    scripted.self_update_script = row.script.value_or(script_);
    const parts::ScopedSurroundings in_row(std::move(scripted));
    // Only the stand-ins: a missing one is not found elsewhere.
    ScopedSearchPath path(stubs.directory().string());
    // The search path holds only stubs the row added, so a missing stub fails with os error 2.
    const auto records = records_of([] { handle_self_update_message(); });
    EXPECT_EQ(records, (std::vector<std::string>{RECEIVED, row.error}));
    EXPECT_EQ(stubs.calls("systemd-run").size(), row.unit_started ? 1U : 0U);
    if (row.script) {
      // When the write fails, chmod is never run.
      EXPECT_EQ(stubs.calls("chmod").size(), 0U);
    }
  }
  // Writing to a path that is a directory does not remove the directory or its contents.
  EXPECT_TRUE(fs::is_directory(directory / "inside"));
}

TEST_F(SelfUpdateTest, TheCommandLinkRoutesTheRequestHereWhateverItsData) {
  testing::BlockingWorkPool pool(2);
  // Starts true and is checked again at the end, showing the self-update route leaves it
  // untouched.
  cc_global::SharedProgramLogsCurrent flag(pool.get_executor(), true);
  channel_manager::SharedChannelManager manager(pool.get_executor(),
                                                channel_manager::ChannelManager(pool.get_executor(), nullptr, nullptr));
  ScopedSearchPath path(testing::search_path_with_first(stubs_.directory()));
  const auto records = records_of([&] {
    // The data object is ignored; only the type selects the handler.
    testing::run_on(pool, parse_and_switch_message(R"({"type":"request:self-update","data":{"force":true}})", manager,
                                                   flag));
  });
  // The request record followed by the success record, the same pair the handler logs when called
  // directly.
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0], RECEIVED);
  EXPECT_EQ(stubs_.calls("systemd-run").size(), 1U);
  EXPECT_TRUE(testing::run_on(pool, flag.get()));
}

TEST(CommandFailure, ShowsHowTheCommandEndedAndWhatItPrintedTrimmed) {
  struct Row {
    int wait_status;
    std::string out;
    std::string err;
    std::string message;
  };
  // In a wait status the exit code sits above the low eight bits, so 2 << 8 means exit status 2,
  // while a bare signal number such as SIGTERM means the process was killed by that signal.
  constexpr int EXIT_CODE_SHIFT = 8;
  const Row rows[] = {
      {2 << EXIT_CODE_SHIFT, "", "", "ERROR: Step failed. status=exit status: 2 stdout='' stderr=''"},
      {1 << EXIT_CODE_SHIFT, "\t line one, line two \r\n", "\u00A0\u2003warning\u3000",
       "ERROR: Step failed. status=exit status: 1 stdout='line one, line two' stderr='warning'"},
      {SIGTERM, "\xC3(", "bad \xFF\xFE end", "ERROR: Step failed. status=signal: 15 (SIGTERM) stdout='\xEF\xBF\xBD(' "
                                            "stderr='bad \xEF\xBF\xBD\xEF\xBF\xBD end'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const process::ProcessOutput output{process::ExitStatus(row.wait_status), row.out, row.err};
    EXPECT_EQ(records_of([&] { log_command_failure("Step failed", output); }),
              std::vector<std::string>{row.message});
  }
}

TEST(SelfUpdateScript, EmbedsTheConfiguredUpdateKeyAndFillsInEveryServerAddress) {
  // The key file is configured at build time and must not be empty, or the embedding check would
  // prove nothing.
  const std::string key = testing::read_file(CORVANE_UPDATE_PUBLIC_KEY_FILE);
  ASSERT_FALSE(key.empty());
  const std::string script_template(self_update_script_template());
  // Trailing newlines of the key file are trimmed before comparing, since the template embeds the
  // key without them.
  EXPECT_NE(script_template.find("UPDATE_PUBLIC_KEY='" + key.substr(0, key.find_last_not_of('\n') + 1) + "'"),
            std::string::npos);
  // The template begins with the bash shebang.
  EXPECT_EQ(script_template.rfind("#!/bin/bash\n", 0), 0U);

  ASSERT_NE(script_template.find(UPGRADE_CHECK_HOST_PLACEHOLDER), std::string::npos);
  const std::string filled = self_update_script("https://u.example:8443");
  EXPECT_EQ(filled.find(UPGRADE_CHECK_HOST_PLACEHOLDER), std::string::npos);
  EXPECT_NE(filled.find("\nUPGRADE_CHECK_HOST=\"https://u.example:8443\"\n"), std::string::npos);
  // Here the 22-character address replaces the placeholder; with no placeholder left and this
  // exact size, exactly one occurrence was substituted.
  EXPECT_EQ(filled.size(), script_template.size() + std::string_view("https://u.example:8443").size() -
                               UPGRADE_CHECK_HOST_PLACEHOLDER.size());
}

}  // namespace
}  // namespace velmora::parts::cc::program_control
