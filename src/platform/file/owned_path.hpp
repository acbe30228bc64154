#pragma once
// Files and directories of a step's own, made under names nobody else has and removed when the step is done.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace velmora::file {

// A file or directory that is removed, with its contents, when this goes out of scope.
class OwnedPath {
 public:
  OwnedPath() = default;
  explicit OwnedPath(std::filesystem::path path) : path_(std::move(path)) {}
  OwnedPath(OwnedPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedPath& operator=(OwnedPath&&) = delete;
  ~OwnedPath();
  const std::filesystem::path& path() const { return path_; }
  // The path is no longer ours to remove (it was renamed away).
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// A new, empty directory `parent/prefix<random>` with the usual mode (0777 less the umask), or the system's
// error text.
Result<OwnedPath, std::string> make_unique_directory(const std::filesystem::path& parent, std::string_view prefix);

// A new, empty file `parent/prefix<random>` (mode 0600), or the system's error text.
Result<OwnedPath, std::string> make_unique_file(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace velmora::file
