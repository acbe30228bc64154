#pragma once
// A test's hold on the steps of the file writers (platform/file/replace.hpp), let go at the end.

#include <functional>
#include <stdexcept>
#include <utility>

#include "platform/file/replace.hpp"

namespace velmora::testing {

class WriteSteps {
 public:
  explicit WriteSteps(std::function<int(file::WriteStep)> hook) { file::set_write_step_hook(std::move(hook)); }
  ~WriteSteps() { file::set_write_step_hook(nullptr); }
  WriteSteps(const WriteSteps&) = delete;
  WriteSteps& operator=(const WriteSteps&) = delete;
};

// Thrown from a hook: the writer ends there, with nothing cleaned up, as at a power cut.
struct PowerCut : std::runtime_error {
  PowerCut() : std::runtime_error("power cut") {}
};

}  // namespace velmora::testing
