#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace velmora {

std::string os_error_text(int error_number) {
  std::array<char, 256> buffer{};
  // The GNU strerror_r returns the text, in the buffer or a static one, and is safe on any thread.
  const char* text = ::strerror_r(error_number, buffer.data(), buffer.size());
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace velmora
