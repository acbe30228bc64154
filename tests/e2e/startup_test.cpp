// Runs the built agent binary and reads its standard error: the log lines are its interface.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>


#include "support/agent_process.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using testing::ChildProcess;
using testing::default_agent_in;
using testing::run_to_end;
using testing::TempDir;
using namespace std::chrono_literals;

// Matches the UTC time stamp that opens each log line, date and time to the second followed by Z
// with no fraction; kept as a string so it can be joined into the larger patterns below.
const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

TEST(Startup, VersionPrintsTheVersionWithoutReadingAnything) {
  TempDir dir;
  // The long and the one-letter command must behave alike. No configuration is written into the
  // directory, so a zero status with an empty standard error shows the version is printed before
  // any configuration is read or any record is logged.
  for (const char* command : {"version", "v"}) {
    const auto result = run_to_end(CORVANE_AGENT_BINARY, {command}, default_agent_in(dir));
    EXPECT_EQ(result.status, 0) << command;
    EXPECT_EQ(result.out, "1.0.21\n") << command;
    EXPECT_EQ(result.err, "") << command;
  }
}

TEST(Startup, HelpNamesTheCommands) {
  TempDir dir;
  // Only substrings are checked, so other wording or layout in the help text does not fail the
  // test.
  const auto result = run_to_end(CORVANE_AGENT_BINARY, {"--help"}, default_agent_in(dir));
  EXPECT_EQ(result.status, 0);
  for (const char* text : {"Corvane Agent", "Remote management agent for the Corvane service", "start", "Starts the agent",
                           "version", "Returns the current version"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
  }
}

TEST(Startup, MissingOrMalformedConfigurationEndsWithOneErrorLine) {
  // With regex_match, and a newline inside the raw string just before the end anchor, the whole
  // standard error must be exactly this one line; any other record fails the match.
  const std::regex expected("^" + stamp +
                            R"( \[Corvane Agent\] ERROR: Error: QVX-E10007 - The configuration YAML file is malformed or missing\.
$)");
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::vector<std::string> arguments;
  };
  // Three cases with no file at all (no command, "start" and "s") and two files that do not parse
  // as YAML, so a missing file and a malformed one must give the same line.
  const Case cases[] = {{"no file", nullptr, {}},
                        {"no file, start", nullptr, {"start"}},
                        {"no file, s", nullptr, {"s"}},
                        {"not YAML", "agent_id: [unclosed\n", {}},
                        {"binary", "\x01\x02\xff\xfe: :\n\t- [", {}}};
  for (const auto& c : cases) {
    TempDir dir;
    // A null content leaves the configuration directory without the file, which is the
    // missing-file case.
    if (c.content != nullptr) dir.write("config/default.yml", c.content);
    auto options = default_agent_in(dir);
    // Trace is the lowest filter level, so a record logged before the error would also appear and
    // break the one-line match.
    options.environment["LOG_FILTER_LEVEL"] = "trace";
    const auto result = run_to_end(CORVANE_AGENT_BINARY, c.arguments, options);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_TRUE(std::regex_match(result.err, expected)) << c.name << ": " << result.err;
  }
}

// Valid credentials are written so that only the DOCKER_HOST value can end the start-up; the error
// line must quote that value.
TEST(Startup, UnusableDockerHostEndsTheStartUp) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\n");
  auto options = default_agent_in(dir);
  options.environment["DOCKER_HOST"] = "ftp://nowhere";
  const auto result = run_to_end(CORVANE_AGENT_BINARY, {}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(ERROR: Error: .*ftp://nowhere)"))) << result.err;
}

TEST(Startup, VersionRecordFollowsTheLineFormatAndTheLevel) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\nhttp_port: 0\n");
  // Anchored at both ends and matched against single lines, so the stamp, the bracketed name and
  // the level must all sit in the expected places.
  const std::regex version_line("^" + stamp + R"( \[Corvane Agent\] INFO: Agent version 1\.0\.21$)");
  {
    ChildProcess child(CORVANE_AGENT_BINARY, {}, default_agent_in(dir));
    EXPECT_TRUE(child.wait_for_stderr([&](const std::string& line) { return std::regex_match(line, version_line); },
                                      60s))
        << child.stderr_text();
  }
  {
    auto options = default_agent_in(dir);
    // With the filter at warn, the INFO version record must not appear within 3 s while the
    // process is still alive. This shows the record is filtered out, and that the agent has not
    // stopped before writing it.
    options.environment["LOG_FILTER_LEVEL"] = "warn";
    ChildProcess child(CORVANE_AGENT_BINARY, {}, options);
    EXPECT_FALSE(child.wait_for_stderr_containing("Agent version", 3s)) << child.stderr_text();
    EXPECT_FALSE(child.wait_for_exit(0ms).has_value()) << "the agent keeps running";
  }
}

TEST(Startup, PutsBackWhatAKilledDeploymentLeftMissingAndRemovesItsLeftoversBeforeTakingCommands) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\nhttp_port: 0\n");
  // Dot-named entries are the leftovers of interrupted deployments: a partial bundle, a partial
  // deploy directory, and staged directories whose "program" file names the program they belong
  // to.
  dir.write("programs/.bundle-Q1w2e3", "half an archive");
  dir.write("programs/.deploy-0123456789abcdef/init.py", "print('half')\n");
  // Staged for p1 while programs/p1 still exists, so this leftover is removed and p1 keeps its own
  // content.
  dir.write("programs/.staged-fedcba9876543210/program", "p1");
  dir.write("programs/.staged-fedcba9876543210/old/init.py", "print('old')\n");
  dir.write("programs/p1/init.py", "print('p1')\n");
  // A swap killed between its two renames: the program's directory is missing, the tree holds both contents.
  dir.write("programs/.staged-00112233aabbccdd/program", "p2");
  dir.write("programs/.staged-00112233aabbccdd/bundle/init.py", "print('p2 new')\n");
  dir.write("programs/.staged-00112233aabbccdd/old/init.py", "print('p2 old')\n");
  // A build made with the tests keeps its programs below the agent's working directory.
  ChildProcess child(CORVANE_AGENT_BINARY, {}, default_agent_in(dir));
  // The version line follows the command-and-control start, which follows the sweep.
  ASSERT_TRUE(child.wait_for_stderr_containing("Agent version", 60s)) << child.stderr_text();
  // Every dot-named entry, including both staged directories, must be gone once the version line
  // is out.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "programs")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  // p1 keeps its own file, not the "old" copy from its staged directory.
  EXPECT_EQ(testing::read_file(dir.path() / "programs/p1/init.py"), "print('p1')\n");
  // p2 comes back from the staged "bundle" copy, not from its "old" copy.
  EXPECT_EQ(testing::read_file(dir.path() / "programs/p2/init.py"), "print('p2 new')\n");
}

TEST(Startup, RemovesTheConfigurationCopiesOfACutOffWriteAndNothingElse) {
  TempDir dir;
  dir.write("config/default.yml", "agent_id: a\nagent_secret: b\nhttp_port: 0\n");
  // Only names that are default.yml plus the temporary suffix are leftovers of a cut-off write,
  // whatever the suffix is.
  const std::vector<std::string> left = {"default.yml.corvane-tmp-Q1w2e3", "default.yml.corvane-tmp-000000"};
  // A plain backup, a bare suffix without the temporary marker, and a temporary copy of a
  // different file name must all survive.
  const std::vector<std::string> kept = {"default.yml.backup", "default.yml.Q1w2e3", "other.yml.corvane-tmp-Q1w2e3"};
  for (const auto& name : left) dir.write("config/" + name, "agent_id: a\nagent_secret: b\n");
  for (const auto& name : kept) dir.write("config/" + name, "kept\n");
  ChildProcess child(CORVANE_AGENT_BINARY, {}, default_agent_in(dir));
  ASSERT_TRUE(child.wait_for_stderr_containing("Agent version", 60s)) << child.stderr_text();
  for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(testing::read_file(dir.path() / "config" / name), "kept\n") << name;
  // The live configuration itself must be left byte for byte.
  EXPECT_EQ(testing::read_file(dir.path() / "config/default.yml"), "agent_id: a\nagent_secret: b\nhttp_port: 0\n");
}

}  // namespace
}  // namespace velmora
