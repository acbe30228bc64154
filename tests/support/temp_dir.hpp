#pragma once
// A fresh directory below the system's temporary directory, removed with everything in it at the end.

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` below the directory, creating parent directories.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
// The names of the entries of `directory`, sorted.
std::vector<std::string> entry_names(const std::filesystem::path& directory);

}  // namespace velmora::testing
