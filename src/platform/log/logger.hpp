#pragma once
// The one logger of the process. Every record names a target (a module path); the target selects the
// record's filter and is never printed. Records are filtered before they are formatted.

#include <fmt/format.h>

#include <atomic>
#include <string_view>

namespace velmora::logging {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

namespace detail {
extern std::atomic<int> global_level;
bool target_muted(std::string_view target) noexcept;
void write(Level level, std::string_view message) noexcept;
}  // namespace detail

// Installs the line format and the global level. Until it runs, records at info and above pass.
void set_up(Level level);

// Records whose target starts with `prefix` are dropped whatever the global level (for our own
// platform layers that stand in for third-party client libraries).
void mute_target_prefix(std::string_view prefix);

// A record's source. Cheap to copy; keep one per module as a constant.
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

  bool enabled(Level level) const noexcept {
    return static_cast<int>(level) >= detail::global_level.load(std::memory_order_relaxed) &&
           !detail::target_muted(name_);
  }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(level)) return;
    detail::write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const { log(Level::trace, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(Level::debug, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(Level::info, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(Level::warn, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(Level::error, f, std::forward<Args>(a)...); }

 private:
  std::string_view name_;
};

}  // namespace velmora::logging
