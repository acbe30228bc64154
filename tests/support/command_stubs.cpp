/*
 * Builds command stubs as shell scripts in a temporary directory. Each script starts with a
 * recording prelude, filled in with the directory and the stub's name, and then runs an action
 * that either answers from files under "answers" or runs its own arguments. Scripts read their
 * answer files at call time, so a test can change an answer after the stub exists. calls() reads
 * back the log that every script appends to.
 */
#include "support/command_stubs.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* CALLS_FILE = "calls.log";
constexpr const char* ANSWERS_DIR = "answers";

// Records "name arg1 arg2 ..." as one line; lines this short are appended whole even from concurrent calls.
constexpr const char* RECORD = R"sh(#!/bin/sh
stubs='@DIR@'
name='@NAME@'
line="$name"
for argument in "$@"; do line="$line $argument"; done
printf '%s\n' "$line" >> "$stubs/calls.log"
)sh";

// Looks first for a directory keyed by the name and the first argument, then for one keyed by the
// name alone. With neither, every file test fails and the stub exits 0 with no output. For `git
// status`, "answers/git.status" wins over "answers/git".
constexpr const char* ANSWER = R"sh(answer="$stubs/answers/$name.$1"
[ -d "$answer" ] || answer="$stubs/answers/$name"
[ -f "$answer/delay" ] && sleep "$(cat "$answer/delay")"
[ -f "$answer/stdout" ] && cat "$answer/stdout"
[ -f "$answer/stderr" ] && cat "$answer/stderr" >&2
[ -f "$answer/code" ] && exit "$(cat "$answer/code")"
exit 0
)sh";

constexpr const char* PASS_THROUGH = R"sh(exec "$@"
)sh";

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// scanned again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

CommandStubs::CommandStubs() {
  fs::create_directories(dir_.path() / ANSWERS_DIR);
  dir_.write(CALLS_FILE, "");
}

void CommandStubs::write_script(const std::string& name, const std::string& action) {
  const std::string script =
      replace_all(replace_all(RECORD, "@DIR@", dir_.path().string()), "@NAME@", name) + action;
  const auto file = dir_.write(name, script);
  // The stubs must be executable to be run through "PATH". Others get no access.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void CommandStubs::add(const std::string& name) { write_script(name, ANSWER); }

void CommandStubs::add_pass_through(const std::string& name) { write_script(name, PASS_THROUGH); }

void CommandStubs::answer(const std::string& name, const std::string& first, const StubAnswer& answer) {
  // An empty `first` picks the fallback directory "answers/<name>", which the script uses when no
  // argument-specific one exists.
  const fs::path dir = fs::path(ANSWERS_DIR) / (first.empty() ? name : name + "." + first);
  // Clearing the old directory first keeps files of an earlier answer, such as a delay or stderr,
  // from carrying over into this one.
  fs::remove_all(dir_.path() / dir);
  // The code file is always written, while the other files appear only when set, matching the
  // script's optional checks for them.
  dir_.write(dir / "code", std::to_string(answer.exit_code));
  if (!answer.out.empty()) dir_.write(dir / "stdout", answer.out);
  if (!answer.err.empty()) dir_.write(dir / "stderr", answer.err);
  if (answer.delay_seconds) dir_.write(dir / "delay", std::to_string(*answer.delay_seconds));
}

std::vector<std::string> CommandStubs::calls() const {
  std::istringstream lines(read_file(dir_.path() / CALLS_FILE));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

}  // namespace velmora::testing
