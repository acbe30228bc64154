#pragma once
// Sends the process's standard error to a file while it lives, so that a test can read the log lines written
// meanwhile.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::testing {

class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Ends the capture and returns the lines written since it began.
  std::vector<std::string> lines();
  // What has been written so far; the capture goes on.
  std::string text_so_far() const;

 private:
  void restore();
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// The message part of a log line ("... LEVEL: message"), or the whole line if it has no such part.
std::string log_message(const std::string& line);
// The level and message of a log line ("LEVEL: message"), without the timestamp and tag.
std::string log_record(const std::string& line);
// Ends the capture and returns the level and message of every line written since it began.
std::vector<std::string> log_records(CapturedStderr& captured);

}  // namespace velmora::testing
