/*
 * Writes bash stub scripts into a directory, each appending a record of its arguments to a file
 * with its name plus .calls, and reads those records back as one argument list per call.
 */
#include "support/script_stubs.hpp"

#include <stdexcept>

namespace velmora::testing {
namespace {

constexpr const char* CALLS_EXTENSION = ".calls";

std::filesystem::path calls_file(const std::filesystem::path& directory, const std::string& name) {
  return directory / (name + CALLS_EXTENSION);
}

}  // namespace

void ScriptStubs::add(const std::string& name, const std::string& body) const {
  // Each call: the number of arguments on a line, then every argument ended by a NUL byte, so that arguments
  // holding line breaks come back whole.
  const auto script = dir_.write(name, "#!/bin/bash\n{ printf '%s\\n' \"$#\"; printf '%s\\0' \"$@\"; } >> '" +
                                           calls_file(dir_.path(), name).string() + "'\n" + body + "\n");
  // Only the owner's bits are set, which makes the script executable for the user running the
  // test.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<std::vector<std::string>> ScriptStubs::calls(const std::string& name) const {
  const std::string text = read_file(calls_file(dir_.path(), name));
  std::vector<std::vector<std::string>> calls;
  std::size_t at = 0;
  // Parses records in turn: for "2\nab\0c\0" the count 2 is read, then two NUL-ended arguments,
  // giving {"ab", "c"}; a missing newline or NUL throws.
  while (at < text.size()) {
    const auto line_end = text.find('\n', at);
    if (line_end == std::string::npos) throw std::runtime_error("cut-off record of " + name);
    const auto count = std::stoul(text.substr(at, line_end - at));
    at = line_end + 1;
    auto& arguments = calls.emplace_back();
    for (std::size_t i = 0; i < count; ++i) {
      const auto end = text.find('\0', at);
      if (end == std::string::npos) throw std::runtime_error("cut-off argument of " + name);
      arguments.push_back(text.substr(at, end - at));
      at = end + 1;
    }
  }
  return calls;
}

void ScriptStubs::clear_calls() const {
  // Only the record files are removed; the stub scripts stay in place.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    if (entry.path().extension() == CALLS_EXTENSION) std::filesystem::remove(entry.path());
}

}  // namespace velmora::testing
