/*
 * Checks how the agent's table of paths is formed and installed. log_positions_dir joins
 * programs_dir with a fixed subdirectory exactly as std::filesystem's operator/ does. A
 * ScopedSurroundings makes its value what surroundings() returns until it goes out of scope, then
 * puts the earlier one back, while anyone already holding a result keeps the values it took. The
 * built-in values depend on whether the build includes the tests.
 */
#include "parts/surroundings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "build_config.hpp"
#include "parts/constants.hpp"
#include "support/process.hpp"
#include "support/surroundings_in.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts {
namespace {

namespace fs = std::filesystem;

TEST(LogPositionsDir, TheTextIsThePathJoinedAsAPathJoins) {
  // The inputs cover a trailing slash, a relative path, the root and the empty string; each
  // expectation is computed with fs::path's own join, so none of them is special-cased in the
  // test.
  for (const char* dir : {"/opt/corvane/programs", "/opt/corvane/programs/", "relative", "/", ""}) {
    Surroundings around;
    around.programs_dir = dir;
    EXPECT_EQ(around.log_positions_dir_text(), (fs::path(dir) / constants::LOG_POSITIONS_SUBDIR).native())
        << '"' << dir << '"';
    EXPECT_EQ(around.log_positions_dir(), fs::path(dir) / constants::LOG_POSITIONS_SUBDIR) << '"' << dir << '"';
  }
}

TEST(Surroundings, AScopedInstallIsSeenEverywhereAndPutsTheOnesBeforeItBack) {
  const auto before = surroundings();
  testing::TempDir outer_dir, inner_dir;
  {
    // The inner install below nests inside this one, so the two must unwind in reverse order:
    // inner restores outer, then outer restores the starting values.
    const ScopedSurroundings outer(testing::surroundings_in(outer_dir));
    EXPECT_EQ(surroundings()->programs_dir, outer_dir.path() / "programs");
    // held keeps the object surroundings() returned at this moment, so the check inside the inner
    // scope shows that a later install does not change it.
    const auto held = surroundings();
    {
      const ScopedSurroundings inner(testing::surroundings_in(inner_dir));
      EXPECT_EQ(surroundings()->wireguard_config_file, inner_dir.path() / "wireguard" / "corvane0.conf");
      // What a part took before stays as it was while it holds it.
      EXPECT_EQ(held->programs_dir, outer_dir.path() / "programs");
    }
    EXPECT_EQ(surroundings()->self_update_script, outer_dir.path() / "corvane_auto_update.sh");
  }
  // All three fields match the snapshot from before the outer install, so the outer scope restored
  // the original values and not the inner ones.
  EXPECT_EQ(surroundings()->programs_dir, before->programs_dir);
  EXPECT_EQ(surroundings()->wireguard_config_file, before->wireguard_config_file);
  EXPECT_EQ(surroundings()->self_update_script, before->self_update_script);
}

TEST(Surroundings, TheBuiltInOnesAreTheDevicesButForTheProgramsOfABuildMadeWithTheTests) {
  const auto built_in = built_in_surroundings();
  EXPECT_EQ(built_in.wireguard_config_file, "/etc/wireguard/corvane0.conf");
  EXPECT_EQ(built_in.self_update_script, "/tmp/corvane_auto_update.sh");
  EXPECT_EQ(built_in.system_files.cpuinfo, "/proc/cpuinfo");
  EXPECT_EQ(built_in.system_files.boot_directory, "/boot");
  EXPECT_TRUE(built_in.free_space);
  // The built-in make_api is empty; the message names what the agent uses instead.
  EXPECT_FALSE(built_in.make_api) << "the agent's own AgentApi";
  // An agent that a test starts in its temporary directory keeps its programs there.
  EXPECT_EQ(std::string_view(build_config::programs_dir), "programs");
  // In a test build the configured programs_dir is the relative "programs", and the expectation
  // shows it resolved against the current working directory, so an agent started in a temporary
  // directory keeps its programs there.
  EXPECT_EQ(built_in.programs_dir, fs::current_path() / "programs");
}

// A build without the tests, as the package and the README's run command make it, has the device's directory.
TEST(Surroundings, ABuildWithoutTheTestsKeepsItsProgramsWhereTheDeviceDoes) {
  testing::TempDir build;
  // Only the configure step runs, with the tests switched off and up to 120 seconds allowed, since
  // the test reads nothing but the header it generates.
  const auto configured = testing::run_to_end(
      CORVANE_CMAKE_COMMAND, {"-S", CORVANE_SOURCE_DIR, "-B", build.path().string(), "-DCORVANE_TESTS=OFF"}, {},
      std::chrono::seconds(120));
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  std::ifstream generated(build.path() / "src/generated/build_config.hpp");
  std::stringstream text;
  text << generated.rdbuf();
  // That build writes an empty programs_dir, and the test pairs it with the absolute directory
  // held in constants::PROGRAMS_DIR.
  EXPECT_NE(text.str().find("programs_dir = \"\";"), std::string::npos) << text.str();
  EXPECT_EQ(constants::PROGRAMS_DIR, "/opt/corvane/programs");
}

}  // namespace
}  // namespace velmora::parts
