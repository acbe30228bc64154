#pragma once
// Outside commands replaced by scripts that record their arguments, for tests of code that runs them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing {

// A directory of stand-in commands; put it first on the search path of whatever should run them.
class ScriptStubs {
 public:
  // `name` records the arguments of each call and then runs `body` (bash), which decides what the command
  // prints and how it ends.
  void add(const std::string& name, const std::string& body = "exit 0") const;
  const std::filesystem::path& directory() const { return dir_.path(); }
  // The arguments of each call of `name`, oldest first.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // Forgets the calls recorded so far, of every command.
  void clear_calls() const;

 private:
  TempDir dir_;
};

}  // namespace velmora::testing
