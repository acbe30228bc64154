#include "platform/file/replace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace velmora::file {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ReplaceFile, CreatesOrReplacesTheFileWithItsModeAndLeavesNothingBeside) {
  testing::TempDir dir;
  const auto file = dir.path() / "private.conf";
  ASSERT_TRUE(replace_file(file, "first", 0600));
  EXPECT_EQ(testing::read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);

  fs::permissions(file, static_cast<fs::perms>(0666));
  ASSERT_TRUE(replace_file(file, std::string(100000, 'x'), 0600));
  EXPECT_EQ(testing::read_file(file), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(replace_file(file, "", 0640));
  EXPECT_EQ(testing::read_file(file), "");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNamesTheCause) {
  testing::TempDir dir;
  const auto missing = replace_file(dir.path() / "no-such-dir" / "file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A directory in the file's place cannot be renamed over; the temporary file goes again.
  fs::create_directories(dir.path() / "taken" / "inside");
  const auto taken = replace_file(dir.path() / "taken", "x", 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velmora::file
