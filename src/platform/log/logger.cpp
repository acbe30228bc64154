/*
 * Holds the process's single spdlog logger and the state that Target's filters read. The logger is
 * built on first use; it writes UTC-stamped lines to stderr with upper-case level names and
 * flushes after every record. Callers check the global level and the muted-prefix list before
 * formatting a message, so the logger itself passes every level. Prefixes can only be added, and
 * an atomic flag lets the usual case of none skip the shared lock.
 */
#include "platform/log/logger.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velmora::logging {
namespace detail {
// Holds a Level as an int so it can be atomic; Target::enabled reads it with relaxed ordering.
std::atomic<int> global_level{static_cast<int>(Level::info)};
}

namespace {

std::shared_mutex muted_mutex;
std::vector<std::string> muted_prefixes;
// Set when the first prefix is added and never cleared, so target_muted skips the lock while the
// list is empty.
std::atomic<bool> any_muted{false};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// spdlog's own level names are lower case and say "warning"; the line format wants "WARN".
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      // Everything else, err and critical included, prints as ERROR.
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The '*' flag is bound to UpperLevelFlag, so %* prints the level in upper case.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%SZ [Corvane Agent] %*: %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("velmora", std::move(sink));
  logger->set_level(spdlog::level::trace);  // filtering happens before a record is built
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger& the_logger() {
  // A function-local static is built once, on the first call, even when threads reach it together.
  static const std::shared_ptr<spdlog::logger> logger = make_logger();
  return *logger;
}

}  // namespace

namespace detail {

bool target_muted(std::string_view target) noexcept {
  // When nothing has ever been muted, this costs one atomic load and takes no lock.
  if (!any_muted.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(muted_mutex);
  for (const auto& prefix : muted_prefixes) {
    // Prefixes compare as bytes, e.g. "platform::" mutes platform::http_client; an empty prefix
    // mutes every target.
    if (target.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

void write(Level level, std::string_view message) noexcept {
  try {
    // The message goes in as the argument to "{}", so braces inside it are not read as format
    // fields.
    the_logger().log(to_spdlog(level), "{}", message);
  } catch (...) {
    // A log line that cannot be written must not take its caller down.
  }
}

}  // namespace detail

void set_up(Level level) {
  // Builds the logger now rather than at the first record.
  the_logger();
  detail::global_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void mute_target_prefix(std::string_view prefix) {
  std::unique_lock lock(muted_mutex);
  muted_prefixes.emplace_back(prefix);
  any_muted.store(true, std::memory_order_release);
}

}  // namespace velmora::logging
