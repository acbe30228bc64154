/*
 * Turns a task's exception into an error log line for the "velmora::async" target. describe()
 * rethrows to recover the message, and both reporters are noexcept and swallow any failure of
 * formatting or logging, so reporting never throws.
 */
#include "platform/async/task.hpp"

#include "platform/async/contained.hpp"

#include "platform/log/logger.hpp"

namespace velmora::async {
namespace {
constexpr logging::Target log_target{"velmora::async"};
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "no error";
  // Rethrowing is the only way to read an exception_ptr. A std::exception gives what(), and
  // anything else gives a fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_escaped_exception(const std::string& name, const std::exception_ptr& error) noexcept {
  try {
    log_target.error("Task {} ended with an exception: {}", name, describe(error));
  } catch (...) {
  }
}

void report_failed_pass(std::string_view name, const std::exception_ptr& error) noexcept {
  try {
    log_target.error("Task {} failed a pass and goes on: {}", name, describe(error));
  } catch (...) {
  }
}

}  // namespace velmora::async
