#include "platform/embedded.hpp"

#include <utility>

namespace velmora::embedded {
namespace {

// Steps through the components of a relative path, leaving out empty ones ("a//b") and "." after the first.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}

  // The next component, or an empty view at the end.
  std::string_view next() {
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return {};
      const auto end = rest_.find('/');
      const auto component = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      const bool first = std::exchange(first_, false);
      if (component == "." && !first) continue;
      return component;
    }
  }

 private:
  std::string_view rest_;
  bool first_ = true;
};

bool same_path(std::string_view requested, std::string_view stored) {
  // The stored paths are canonical, so they never start with "/" and hold no "." or ".." component: a
  // component-wise comparison then refuses those requests by itself.
  if (requested.starts_with('/')) return false;
  Components left(requested);
  Components right(stored);
  for (;;) {
    const auto a = left.next();
    const auto b = right.next();
    if (a != b) return false;
    if (a.empty()) return true;
  }
}

}  // namespace

const File* Tree::find(std::string_view path) const {
  for (const File& file : files_) {
    if (same_path(path, file.path)) return &file;
  }
  return nullptr;
}

}  // namespace velmora::embedded
