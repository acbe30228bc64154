#pragma once
// The bundle step's own entries in the programs directory, and how a program's directory stays whole however a
// deployment ends, a killed process or a power cut included:
//
//   .bundle-<random>      the downloaded archive
//   .deploy-<random>/     a tree being unpacked: never used, whatever it holds
//     program             the program id, written last
//     bundle/             the new content
//   .staged-<random>/     the same tree once everything in it is on the disk (a rename is its last step)
//     program
//     bundle/             the new content, until it takes the program's place; then the old content
//     old/                the old content, while renames stand in for an exchange (directory_swap.hpp)
//
// The new content takes the program's place only once the program's old container has been removed, and the old
// content goes only once the new container has been made (its name free, no old container can be left): the old
// container runs on its own files to its end, and a deployment that fails before that leaves them as they were.
// A process killed on the way leaves these entries behind: the sweep at start-up and before each deployment
// first puts back a program directory that is missing from its staged tree, then removes the rest.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::parts::deploy {

// A random part follows each prefix. The leading "." keeps them apart from program ids.
inline constexpr std::string_view DOWNLOAD_PREFIX = ".bundle-";
inline constexpr std::string_view STAGING_PREFIX = ".deploy-";
inline constexpr std::string_view STAGED_PREFIX = ".staged-";
// The entries of a staged tree.
inline constexpr std::string_view STAGED_PROGRAM = "program";
inline constexpr std::string_view STAGED_BUNDLE = "bundle";
inline constexpr std::string_view STAGED_OLD = "old";

// Whether `name`, an entry of the programs directory, is one of the bundle step's own.
bool is_staging_entry(std::string_view name);

// A program's new content, unpacked in a tree of its own beside the program's directory (after `install`, the old
// content it replaced). The tree is removed when this goes; every operation blocks on the disk, so the holder
// calls them on the blocking-work threads and lets it go there too (or empty, after `remove` or `revert`).
class StagedBundle {
 public:
  // A new tree in `programs` for `program_id`'s content, with an empty content directory, or the system's error.
  static Result<StagedBundle, std::string> create(const std::filesystem::path& programs, std::string program_id);

  StagedBundle(StagedBundle&& other) noexcept;
  StagedBundle& operator=(StagedBundle&&) = delete;
  ~StagedBundle();

  // Where the content is unpacked.
  std::filesystem::path content() const;
  // The program's directory that the content is for.
  std::filesystem::path directory() const;

  // Marks the tree complete once every entry of the content has been written: everything in it is flushed to the
  // disk, and then it takes its complete name. The system's error otherwise (the tree stays incomplete).
  Result<void, std::string> seal();
  // Puts the sealed content in the place of the program's directory; what stood there stays in the tree, still
  // whole for a container that may still run on it, until `remove` (or `revert`). On failure the tree is gone and
  // the old content is kept: back in its place, or (when even that failed) in the tree, which the next sweep
  // restores.
  Result<void, std::string> install();
  // After `install`: puts the old content back in the program's place and removes the tree with the new one. On
  // failure both stay where they are, for the next sweep. Logs its own failure at WARN.
  void revert();
  // Removes the tree with everything in it.
  void remove();

 private:
  StagedBundle(std::filesystem::path programs, std::string suffix, std::string program_id)
      : programs_(std::move(programs)), suffix_(std::move(suffix)), program_id_(std::move(program_id)) {}
  std::filesystem::path tree() const;

  std::filesystem::path programs_;
  std::string suffix_;  // the random part; empty: nothing held
  std::string program_id_;
  bool sealed_ = false;
  bool installed_ = false;
};

// Puts back every program directory of `programs` that is missing while a staged tree holds its content, and
// then removes every entry of the bundle step's own with its contents; nothing else is touched. A missing
// directory has none. What cannot be put back or removed is logged at WARN and left for the next sweep. Blocks
// on the disk.
void remove_staging_leftovers(const std::filesystem::path& programs);

}  // namespace velmora::parts::deploy
