/*
 * Redirects descriptor 2 to a file in a temporary directory, keeping a duplicate of the original
 * so that restore can put it back. lines() and its destructor both restore, and restoring a second
 * time does nothing, because saved_ is reset to -1. The free functions strip a captured log line
 * down to its record or its message.
 */
#include "support/captured_stderr.hpp"

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {

CapturedStderr::CapturedStderr() : file_(dir_.path() / "stderr") {
  // Output still buffered by stdio is flushed first, so that it goes to the real standard error
  // and not into the capture.
  std::fflush(stderr);
  saved_ = ::dup(2);
  std::FILE* f = std::fopen(file_.c_str(), "w");
  if (saved_ < 0 || f == nullptr) throw std::runtime_error("cannot capture standard error");
  ::dup2(::fileno(f), 2);
  // Closing f leaves descriptor 2 pointing at the file, because dup2 gave it its own reference.
  std::fclose(f);
}

CapturedStderr::~CapturedStderr() { restore(); }

std::vector<std::string> CapturedStderr::lines() {
  // Restoring first means nothing written while the file is being read can land in it.
  restore();
  std::vector<std::string> out;
  std::istringstream in(read_file(file_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string CapturedStderr::text_so_far() const {
  std::fflush(stderr);
  return read_file(file_);
}

void CapturedStderr::restore() {
  if (saved_ < 0) return;
  // Text buffered before the swap is flushed so that it still ends up in the file.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

std::string log_message(const std::string& line) {
  // The level sits after the "[Corvane Agent] " tag and ends at the first ": ".
  const auto tag = line.find("] ");
  if (tag == std::string::npos) return line;
  const auto colon = line.find(": ", tag);
  // Example: "ts [T] WARN: a: b" gives "a: b"; only the first ": " after the tag splits the line.
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

std::string log_record(const std::string& line) {
  const auto tag = line.find("] ");
  // Example: "ts [T] WARN: a" gives "WARN: a".
  return tag == std::string::npos ? line : line.substr(tag + 2);
}

std::vector<std::string> log_records(CapturedStderr& captured) {
  std::vector<std::string> records;
  for (const auto& line : captured.lines()) records.push_back(log_record(line));
  return records;
}

}  // namespace velmora::testing
