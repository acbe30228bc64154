#include "parts/constants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::constants {
namespace {

using logging::Level;

TEST(LogFilterLevel, MatchesTheVariableExactly) {
  struct Case {
    const char* value;
    Level expected;
  };
  const Case cases[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info}, {"warn", Level::warn},
      {"error", Level::error}, {"DEBUG", Level::info},  {"off", Level::info},  {"warning", Level::info},
      {" warn", Level::info},  {"warn\n", Level::info}, {"", Level::info},     {nullptr, Level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_level_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogPositionsDir, TheTextIsThePathJoinedAsAPathJoins) {
  const auto saved = programs_dir();
  for (const char* dir : {"/opt/corvane/programs", "/opt/corvane/programs/", "relative", "/", ""}) {
    set_programs_dir(dir);
    EXPECT_EQ(log_positions_dir_text(), (programs_dir() / LOG_POSITIONS_SUBDIR).native()) << '"' << dir << '"';
    EXPECT_EQ(log_positions_dir(), programs_dir() / LOG_POSITIONS_SUBDIR) << '"' << dir << '"';
  }
  set_programs_dir(saved);
}

TEST(ProgramsDir, TheVariableMovesItOnlyInBuildsThatReadIt) {
  EXPECT_EQ(initial_programs_dir("/tmp/elsewhere", true), "/tmp/elsewhere");
  EXPECT_EQ(initial_programs_dir("", true), PROGRAMS_DIR);
  EXPECT_EQ(initial_programs_dir(nullptr, true), PROGRAMS_DIR);
  EXPECT_EQ(initial_programs_dir("/tmp/elsewhere", false), PROGRAMS_DIR);
  EXPECT_TRUE(build_config::programs_dir_variable) << "the tests' own build moves it";
}

// A build without the tests, as the package and the README's run command make it, reads no such variable.
TEST(ProgramsDir, ABuildWithoutTheTestsDoesNotReadTheVariable) {
  testing::TempDir build;
  const auto configured = testing::run_to_end(
      CORVANE_CMAKE_COMMAND, {"-S", CORVANE_SOURCE_DIR, "-B", build.path().string(), "-DCORVANE_TESTS=OFF"}, {},
      std::chrono::seconds(120));
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  std::ifstream generated(build.path() / "src/generated/build_config.hpp");
  std::stringstream text;
  text << generated.rdbuf();
  EXPECT_NE(text.str().find("programs_dir_variable = false;"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace velmora::parts::constants
