#pragma once
// Outside commands replaced by shell scripts put first on "PATH" while the object lives. Every call is recorded
// with its arguments, and each stub answers with the output and exit code that the test set for it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

struct StubAnswer {
  StubAnswer(int code = 0, std::string stdout_text = {}, std::string stderr_text = {},
             std::optional<double> delay = std::nullopt)
      : exit_code(code), out(std::move(stdout_text)), err(std::move(stderr_text)), delay_seconds(delay) {}
  int exit_code = 0;
  std::string out;
  std::string err;
  std::optional<double> delay_seconds;  // waits this long before answering
};

class CommandStubs {
 public:
  // Sets "PATH" to the stubs' directory followed by the old value, which comes back when the stubs go.
  CommandStubs();
  CommandStubs(const CommandStubs&) = delete;
  CommandStubs& operator=(const CommandStubs&) = delete;

  // A stub `name` that records its call and answers (exit code 0 and no output, unless set).
  void add(const std::string& name);
  // A stub `name` that records its call, then runs its arguments as a command, as `sudo` does.
  void add_pass_through(const std::string& name);
  // How `name` answers when its first argument is `first`; an empty `first` answers every call without an
  // answer of its own.
  void answer(const std::string& name, const std::string& first, const StubAnswer& answer);

  // The calls so far, in order: the name and each argument, separated by single blanks.
  std::vector<std::string> calls() const;
  const std::filesystem::path& directory() const { return dir_.path(); }

 private:
  void write_script(const std::string& name, const std::string& action);
  TempDir dir_;
  ScopedSearchPath search_path_{search_path_with_first(dir_.path())};
};

}  // namespace velmora::testing
