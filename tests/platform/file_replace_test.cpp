/*
 * These tests cover two ways of writing a file. replace_file writes a temporary beside the target
 * and renames it over. rewrite_in_place keeps the file's inode and changes its text in steps. Many
 * tests install a testing::WriteSteps hook for one scope, so that a chosen step reports an errno
 * or throws PowerCut and ends the call midway, as a crash would. After each run the tests check
 * the file's text, mode, owner and inode, and that nothing is left beside it.
 */
#include "platform/file/replace.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.hpp"
#include "support/temp_dir.hpp"
#include "support/write_steps.hpp"

namespace velmora::file {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits: 07777 keeps setuid, setgid, sticky and rwx and drops the
// file-type bits. A failed stat gives 0, which no expected mode here equals, so a missing file
// fails the comparison.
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

  // Loosening the old file to 0666 shows that the next call sets 0600 itself rather than keeping
  // what the old file had.
  fs::permissions(file, static_cast<fs::perms>(0666));
  ASSERT_TRUE(replace_file(file, std::string(100000, 'x'), 0600));
  EXPECT_EQ(testing::read_file(file), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(file), 0600u);

  // An empty text still makes the file, and the change to 0640 shows that the mode argument
  // applies on every call, not only on creation.
  ASSERT_TRUE(replace_file(file, "", 0640));
  EXPECT_EQ(testing::read_file(file), "");
  EXPECT_EQ(mode_of(file), 0640u);
  // One entry means each replacement's temporary took the file's name instead of staying beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndNamesTheCause) {
  testing::TempDir dir;
  // The parent directory is missing, so no temporary can be made; the error carries the system's
  // text for errno 2 (ENOENT).
  const auto missing = replace_file(dir.path() / "no-such-dir" / "file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A directory in the file's place cannot be renamed over; the temporary file goes again.
  fs::create_directories(dir.path() / "taken" / "inside");
  const auto taken = replace_file(dir.path() / "taken", "x", 0600);
  ASSERT_FALSE(taken);
  // A rename onto a non-empty directory fails with EISDIR, errno 21.
  EXPECT_EQ(taken.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, KeepingOwnerAndModeGivesTheNewFileThoseOfTheOld) {
  testing::TempDir dir;
  const auto file = dir.path() / "shared.yml";
  // With keep_owner_and_mode and no old file there is nothing to copy, so the call falls back to
  // 0600.
  ASSERT_TRUE(replace_file(file, "first", keep_owner_and_mode));
  EXPECT_EQ(testing::read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0600u);  // nothing to keep yet

  fs::permissions(file, static_cast<fs::perms>(0664));
  // Only root may hand the file to other ids. Otherwise the owner checks below compare the
  // caller's own uid and gid.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 12345, 23456), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(replace_file(file, "second", keep_owner_and_mode));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(testing::read_file(file), "second");
  // A new inode proves the text arrived by rename and was not written into the old file, yet the
  // mode and ids match the old file's.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0664u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A missing directory is no reason to write the file where it stands: there is none.
  const auto missing = replace_file(dir.path() / "no-such-dir" / "file", "x", keep_owner_and_mode);
  ASSERT_FALSE(missing);
  // With keep_owner_and_mode the error is a structure holding message and not_replaceable. The
  // mode overload's error compares with text directly.
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(missing.error().not_replaceable);
  fs::create_directories(dir.path() / "taken" / "inside");
  const auto taken = replace_file(dir.path() / "taken", "x", keep_owner_and_mode);
  ASSERT_FALSE(taken);
  // A directory standing in the file's place also leaves not_replaceable false.
  EXPECT_FALSE(taken.error().not_replaceable);
}

TEST(ReplaceFile, ItsTemporaryFilesAreKnownByName) {
  const struct {
    std::string_view name;
    std::optional<std::string_view> replaced;
  } cases[] = {
      {"p.json.corvane-tmp-Ab3dE9", "p.json"},
      {".x.corvane-tmp-AAAAAA", ".x"},
      {"p.json", std::nullopt},
      {"p.json.tmp", std::nullopt},
      {".corvane-tmp-AbCdEf", std::nullopt},
      {"p.json.corvane-tmp-Ab-dE9", std::nullopt},
      {"p.json.corvane-tmp-AbCdE", std::nullopt},
      {"p.json.corvane_tmp-AbCdEf", std::nullopt},
      // An operator's copy beside the file is never taken for one.
      {"default.yml.backup", std::nullopt},
      {"p.json.Ab3dE9", std::nullopt},
  };
  // Per these cases, a name maps to its base only when the base is non-empty, the marker is
  // spelled exactly and a six-character run of letters and digits ends the name.
  for (const auto& c : cases) EXPECT_EQ(replaced_by_temporary(c.name), c.replaced) << c.name;
}

std::size_t entries_in(const fs::path& directory) {
  // Counts only the directory's own entries, not those below it; a missing directory makes
  // directory_iterator throw.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

TEST(ReplaceFile, OnlyADirectoryThatTakesNoNewFileOrAMountedFileMakesAFileNotReplaceable) {
  const struct {
    WriteStep step;
    int error;
    bool not_replaceable;
  } rows[] = {
      {WriteStep::make_temporary, EACCES, true},    {WriteStep::make_temporary, EPERM, true},
      {WriteStep::make_temporary, EROFS, true},     {WriteStep::make_temporary, ENOSPC, false},
      {WriteStep::make_temporary, EDQUOT, false},   {WriteStep::make_temporary, EIO, false},
      {WriteStep::make_temporary, EMFILE, false},   {WriteStep::write_temporary, ENOSPC, false},
      {WriteStep::sync_temporary, EIO, false},      {WriteStep::rename_temporary, EBUSY, true},
      {WriteStep::rename_temporary, ENOSPC, false},
  };
  testing::TempDir dir;
  const auto file = dir.path() / "default.yml";
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(row.step) << ", errno " << row.error);
    // Each row starts from a freshly written file, so a failure left by an earlier row cannot
    // carry into this one.
    ASSERT_TRUE(replace_file(file, "agent_id: a\n", keep_owner_and_mode));
    {
      // The hook returns the row's errno at its one step and 0 at every other. It is in force only
      // inside this block, so the setup write above and the checks below run without it.
      testing::WriteSteps refusing([&](WriteStep step) { return step == row.step ? row.error : 0; });
      const auto refused = replace_file(file, "agent_id: b\n", keep_owner_and_mode);
      ASSERT_FALSE(refused);
      // Per the rows, only EACCES, EPERM and EROFS while making the temporary, and EBUSY on
      // rename, mark the file not replaceable; space, quota, I/O and descriptor-limit errors do
      // not.
      EXPECT_EQ(refused.error().not_replaceable, row.not_replaceable);
      EXPECT_EQ(refused.error().message, os_error_text(row.error));
    }
    EXPECT_EQ(testing::read_file(file), "agent_id: a\n");
    // After any failure the temporary is gone again, and only the file remains.
    EXPECT_EQ(entries_in(dir.path()), 1U);
  }
}

TEST(ReplaceFile, WhatACutOffReplacementLeftGoesAtTheSweepAndNothingElse) {
  testing::TempDir dir;
  const auto file = dir.path() / "config" / "default.yml";
  dir.write("config/default.yml", "agent_secret: old\n");
  {
    // Throwing at the rename ends replace_file after the temporary is written and before it takes
    // the file's name, so a temporary is left behind as a crash would leave it.
    testing::WriteSteps cut([](WriteStep step) -> int {
      if (step == WriteStep::rename_temporary) throw testing::PowerCut();
      return 0;
    });
    EXPECT_THROW((void)replace_file(file, "agent_secret: new\n", keep_owner_and_mode), testing::PowerCut);
  }
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path() != file) left.push_back(entry.path());
  }
  // Exactly one leftover beside the file, and it holds the new text while the file keeps the old.
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(testing::read_file(left[0]), "agent_secret: new\n");
  EXPECT_EQ(testing::read_file(file), "agent_secret: old\n");

  // Each of these names differs from a real temporary in its base, its marker, its suffix length
  // or its trailing text, and the sweep must keep every one.
  const std::vector<std::string> kept = {"default.yml.backup", "default.yml.Ab3dE9", "other.yml.corvane-tmp-Ab3dE9",
                                         "default.yml.corvane-tmp-Ab3dE", "default.yml.corvane-tmp-Ab3dE9.x"};
  for (const auto& name : kept) dir.write("config/" + name, "x");
  fs::create_directory(file.parent_path() / "default.yml.corvane-tmp-Dir123");
  // A directory and a symlink that bear a temporary's name must survive the sweep too; the symlink
  // even points at the file itself.
  fs::create_symlink(file, file.parent_path() / "default.yml.corvane-tmp-Lnk123");
  // Of all the entries here, the sweep removes only the leftover from the cut replacement.
  remove_leftover_temporaries(file);
  EXPECT_FALSE(fs::exists(left[0]));
  EXPECT_EQ(testing::read_file(file), "agent_secret: old\n");
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(file.parent_path() / name)) << name;
  EXPECT_TRUE(fs::is_directory(file.parent_path() / "default.yml.corvane-tmp-Dir123"));
  EXPECT_TRUE(fs::is_symlink(file.parent_path() / "default.yml.corvane-tmp-Lnk123"));
  // It must return without throwing when the directory does not exist.
  remove_leftover_temporaries(dir.path() / "absent" / "file");  // no directory: nothing to do
}

// A padding that a reader of these texts skips: blanks at the end.
std::optional<std::string> padded_with_blanks(std::string_view text, std::size_t length) {
  // Never shortens: a text already at or over length comes back unchanged, and "abc" with length 5
  // gives "abc  ". It never returns nullopt.
  std::string padded(text);
  if (padded.size() < length) padded.append(length - padded.size(), ' ');
  return padded;
}

// Undoes the padding so that a file caught mid-rewrite can be compared with the texts; none of the
// test texts ends in a blank of its own.
std::string without_trailing_blanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

TEST(RewriteInPlace, CutAtAnyStepTheFileHoldsTheOldTextOrTheNew) {
  const std::string shorter = "short";
  const std::string longer = "a much longer text than that";
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } pairs[] = {
      {"shorter", longer, shorter},
      {"longer", shorter, longer},
      {"same length", "abcde", "vwxyz"},
      {"from nothing", "", shorter},
  };
  // Each run cuts before one of these steps by throwing from the hook.
  const WriteStep steps[] = {WriteStep::lengthen,         WriteStep::sync_lengthened, WriteStep::overwrite,
                             WriteStep::sync_overwritten, WriteStep::shorten,         WriteStep::sync_shortened};
  testing::TempDir dir;
  const auto file = dir.path() / "f";
  for (const auto& pair : pairs) {
    for (const auto cut_at : steps) {
      SCOPED_TRACE(::testing::Message() << pair.name << ", cut before step " << static_cast<int>(cut_at));
      // Resetting the file for every pair and cut keeps each run independent of the one before.
      dir.write("f", pair.before);
      std::vector<WriteStep> taken;
      bool cut = false;
      {
        testing::WriteSteps cutting([&](WriteStep step) -> int {
          if (step == cut_at) throw testing::PowerCut();
          taken.push_back(step);
          return 0;
        });
        try {
          (void)rewrite_in_place(file, pair.after, padded_with_blanks);
        } catch (const testing::PowerCut&) {
          cut = true;
        }
      }
      // Any padding left by a cut is stripped before comparing, so a padded old or new text still
      // counts as that text.
      const auto text = without_trailing_blanks(testing::read_file(file));
      EXPECT_TRUE(text == pair.before || text == pair.after) << "'" << text << "'";
      // No cut happens when the chosen step is never taken. For the "shorter" pair the lengthen
      // step is skipped, so that run ends normally and must leave the new text exactly, unpadded.
      if (!cut) {
        EXPECT_EQ(testing::read_file(file), pair.after);
      } else if (cut_at == WriteStep::overwrite) {
        // Nothing is written over the old text before it is durable at its full new length.
        EXPECT_EQ(text, pair.before);
      }
    }
  }
}

TEST(RewriteInPlace, AFailureBeforeTheNewTextIsDurableLeavesTheOldOneByteForByte) {
  const struct {
    const char* name;
    WriteStep step;
    int error;
  } rows[] = {
      {"disk full while lengthening", WriteStep::lengthen, ENOSPC},
      {"quota while lengthening", WriteStep::lengthen, EDQUOT},
      {"lengthening not durable", WriteStep::sync_lengthened, EIO},
      {"overwrite refused", WriteStep::overwrite, ENOSPC},
      {"overwrite not durable", WriteStep::sync_overwritten, EIO},
  };
  testing::TempDir dir;
  const auto file = dir.path() / "f";
  const std::string old_text = "agent_id: a\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir.write("f", old_text);
    testing::WriteSteps refusing([&](WriteStep step) { return step == row.step ? row.error : 0; });
    // The new text is longer than the old, so lengthening is taken before any overwrite, and each
    // listed step is reached.
    const auto rewritten = rewrite_in_place(file, "agent_id: a\ndevice_name: \"kiosk\"\n", padded_with_blanks);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error(), os_error_text(row.error));
    // Even a failure at overwrite or at its sync leaves the old text byte for byte, padding
    // included.
    EXPECT_EQ(testing::read_file(file), old_text);
  }
}

TEST(RewriteInPlace, KeepsTheInodeAndWritesNothingForAnUnchangedText) {
  testing::TempDir dir;
  const auto file = dir.write("f", "same");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::vector<WriteStep> taken;
  {
    testing::WriteSteps watching([&](WriteStep step) {
      taken.push_back(step);
      return 0;
    });
    ASSERT_TRUE(rewrite_in_place(file, "same", padded_with_blanks));
    // An unchanged text takes no step at all.
    EXPECT_TRUE(taken.empty());
    // "new" is shorter than "same", so the expected steps at the end have no lengthening:
    // overwrite, sync, then shorten and sync.
    ASSERT_TRUE(rewrite_in_place(file, "new", padded_with_blanks));
  }
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(testing::read_file(file), "new");
  EXPECT_EQ(taken, (std::vector<WriteStep>{WriteStep::overwrite, WriteStep::sync_overwritten, WriteStep::shorten,
                                           WriteStep::sync_shortened}));
  // A missing file is an error here; rewrite_in_place does not create one.
  EXPECT_FALSE(rewrite_in_place(dir.path() / "absent", "x", padded_with_blanks));
}

}  // namespace
}  // namespace velmora::file
