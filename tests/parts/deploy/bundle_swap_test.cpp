// A program's directory across the swap of its bundle: what a process killed after each step leaves, and what the
// start-up sweep makes of it.

#include "parts/deploy/directory_swap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parts/deploy/staging.hpp"
#include "support/temp_dir.hpp"

namespace velmora::parts::deploy {
namespace {

namespace fs = std::filesystem;

using BundleFiles = std::map<std::string, std::string>;

const BundleFiles OLD_BUNDLE = {{"init.py", "print('old')\n"}, {"lib/util.py", "VERSION = 1\n"}};
const BundleFiles NEW_BUNDLE = {{"main.py", "print('new')\n"}, {"assets/logo.bin", std::string("\x89PNG\0\x01", 6)}};
// What a cut-off extraction or removal leaves of a bundle.
const BundleFiles PART_OF_NEW = {{"main.py", "print('new')\n"}};
const BundleFiles PART_OF_OLD = {{"lib/util.py", "VERSION = 1\n"}};
// Another program's directory, which no sweep touches.
const BundleFiles OTHER_PROGRAM = {{"run.sh", "echo other\n"}};

void write_bundle(const fs::path& root, const BundleFiles& files) {
  fs::create_directories(root);
  for (const auto& [name, content] : files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name, std::ios::binary) << content;
  }
}

// The files below `root`, or nothing when it is missing.
std::optional<BundleFiles> read_bundle(const fs::path& root) {
  if (!fs::is_directory(root)) return std::nullopt;
  BundleFiles files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      files[entry.path().lexically_relative(root).string()] = testing::read_file(entry.path());
  }
  return files;
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One piece of the on-disk state: a bundle's files, or a file's text, at a path below the programs directory.
struct Piece {
  std::string path;
  std::optional<BundleFiles> bundle;
  std::string text;
};
Piece bundle_at(std::string path, const BundleFiles& files) { return {std::move(path), files, {}}; }
Piece file_at(std::string path, std::string text) { return {std::move(path), std::nullopt, std::move(text)}; }

// Each row is the programs directory as a process killed right after one step of a deployment of program "p"
// leaves it; another program "q" stands beside it throughout. After the sweep, "p" holds one whole bundle, the
// old or the new (or, before a first deployment got its content in place, none), and nothing else is left.
TEST(BundleSwapRecovery, AKillAfterAnyStepLeavesOneWholeBundleAndNothingElse) {
  const std::string tree = ".deploy-00ff00ff00ff00ff";
  const std::string sealed = ".staged-00ff00ff00ff00ff";
  const struct {
    const char* step;
    std::vector<Piece> pieces;
    const BundleFiles* expected;  // at "p"; null: no directory
  } rows[] = {
      {"the archive half downloaded",
       {bundle_at("p", OLD_BUNDLE), file_at(".bundle-Xa81kq", "PK\x03\x04")},
       &OLD_BUNDLE},
      {"the tree made, nothing unpacked", {bundle_at("p", OLD_BUNDLE), bundle_at(tree + "/bundle", {})}, &OLD_BUNDLE},
      {"the bundle half unpacked", {bundle_at("p", OLD_BUNDLE), bundle_at(tree + "/bundle", PART_OF_NEW)}, &OLD_BUNDLE},
      {"unpacked and its program named, not yet sealed",
       {bundle_at("p", OLD_BUNDLE), bundle_at(tree + "/bundle", NEW_BUNDLE), file_at(tree + "/program", "p")},
       &OLD_BUNDLE},
      {"sealed: the pull or the old container's removal still running",
       {bundle_at("p", OLD_BUNDLE), bundle_at(sealed + "/bundle", NEW_BUNDLE), file_at(sealed + "/program", "p")},
       &OLD_BUNDLE},
      {"exchanged, or the renames done",
       {bundle_at("p", NEW_BUNDLE), bundle_at(sealed + "/bundle", OLD_BUNDLE), file_at(sealed + "/program", "p")},
       &NEW_BUNDLE},
      {"exchanged, the old content's removal begun",
       {bundle_at("p", NEW_BUNDLE), bundle_at(sealed + "/bundle", PART_OF_OLD)},
       &NEW_BUNDLE},
      {"two renames: the old content moved into the tree",
       {bundle_at(sealed + "/bundle", NEW_BUNDLE), bundle_at(sealed + "/old", OLD_BUNDLE),
        file_at(sealed + "/program", "p")},
       &NEW_BUNDLE},
      {"two renames: the new content in place",
       {bundle_at("p", NEW_BUNDLE), bundle_at(sealed + "/old", OLD_BUNDLE), file_at(sealed + "/program", "p")},
       &NEW_BUNDLE},
      {"two renames, the old content's removal begun",
       {bundle_at("p", NEW_BUNDLE), bundle_at(sealed + "/old", PART_OF_OLD)},
       &NEW_BUNDLE},
      {"a first deployment sealed",
       {bundle_at(sealed + "/bundle", NEW_BUNDLE), file_at(sealed + "/program", "p")},
       &NEW_BUNDLE},
      {"a first deployment half unpacked",
       {bundle_at(tree + "/bundle", PART_OF_NEW), file_at(tree + "/program", "p")},
       nullptr},
      {"a first deployment's unused bundle half removed, its marker gone first",
       {bundle_at(sealed + "/bundle", PART_OF_NEW)},
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    const testing::TempDir temp;
    const fs::path programs = temp.path() / "programs";
    write_bundle(programs / "q", OTHER_PROGRAM);
    for (const auto& piece : row.pieces) {
      if (piece.bundle) {
        write_bundle(programs / piece.path, *piece.bundle);
      } else {
        temp.write(fs::path("programs") / piece.path, piece.text);
      }
    }

    remove_staging_leftovers(programs);

    EXPECT_EQ(read_bundle(programs / "p"), row.expected ? std::optional(*row.expected) : std::nullopt);
    EXPECT_EQ(read_bundle(programs / "q"), OTHER_PROGRAM);
    const std::vector<std::string> left =
        row.expected ? std::vector<std::string>{"p", "q"} : std::vector<std::string>{"q"};
    EXPECT_EQ(entries_of(programs), left);
  }
}

// Both ways of swapping, live: the new content at the program's path, the old one in the tree, where a second
// swap puts it back.
TEST(BundleSwap, EitherMethodSwapsTheContentsAndASecondSwapPutsThemBack) {
  const struct {
    const char* name;
    SwapMethod method;
    bool old_there;
  } rows[] = {
      {"exchange", SwapMethod::exchange, true},
      {"renames", SwapMethod::two_renames, true},
      {"nothing there before", SwapMethod::exchange, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::TempDir temp;
    const fs::path programs = temp.path() / "programs";
    const fs::path staged = programs / ".staged-1";
    write_bundle(staged / "bundle", NEW_BUNDLE);
    temp.write("programs/.staged-1/program", "p");
    if (row.old_there) write_bundle(programs / "p", OLD_BUNDLE);

    ASSERT_TRUE(swap_into_place(staged, programs / "p", row.method));
    EXPECT_EQ(read_bundle(programs / "p"), NEW_BUNDLE);
    if (!row.old_there) {
      EXPECT_EQ(entries_of(staged), std::vector<std::string>{"program"});
      continue;
    }
    EXPECT_EQ(entries_of(staged), (std::vector<std::string>{"bundle", "program"}));
    EXPECT_EQ(read_bundle(staged / "bundle"), OLD_BUNDLE);
    ASSERT_TRUE(swap_into_place(staged, programs / "p", row.method));
    EXPECT_EQ(read_bundle(programs / "p"), OLD_BUNDLE);
    EXPECT_EQ(read_bundle(staged / "bundle"), NEW_BUNDLE);
  }
}

}  // namespace
}  // namespace velmora::parts::deploy
