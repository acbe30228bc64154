#include "platform/file/replace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string_view>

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

TEST(ReplaceFile, KeepingOwnerAndModeGivesTheNewFileThoseOfTheOld) {
  testing::TempDir dir;
  const auto file = dir.path() / "shared.yml";
  ASSERT_TRUE(replace_file(file, "first", keep_owner_and_mode));
  EXPECT_EQ(testing::read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);  // nothing to keep yet

  fs::permissions(file, static_cast<fs::perms>(0664));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 12345, 23456), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(replace_file(file, "second", keep_owner_and_mode));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(testing::read_file(file), "second");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // No file can be made beside it: only a rewrite in place could change it.
  const auto missing = replace_file(dir.path() / "no-such-dir" / "file", "x", keep_owner_and_mode);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(missing.error().not_replaceable);
  fs::create_directories(dir.path() / "taken" / "inside");
  const auto taken = replace_file(dir.path() / "taken", "x", keep_owner_and_mode);
  ASSERT_FALSE(taken);
  EXPECT_FALSE(taken.error().not_replaceable);
}

TEST(ReplaceFile, ItsTemporaryFilesAreKnownByName) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> replaced;
  } cases[] = {
      {"p.json.Ab3dE9", "p.json"},     {".x.AAAAAA", ".x"},
      {"p.json", std::nullopt},        {"p.json.tmp", std::nullopt},
      {".AbCdEf", std::nullopt},       {"p.json.Ab-dE9", std::nullopt},
      {"p.json_AbCdEf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(replaced_by_temporary(c.name), c.replaced) << c.name;
}

}  // namespace
}  // namespace velmora::file
