#pragma once
// The UTF-8 check that every decoded text of the agent goes through, the lossy repair of invalid text and trimming
// of Unicode white space. The error texts are part of the agent's log output and are fixed.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// No value when `bytes` is valid UTF-8, otherwise "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}" for the first fault.
std::optional<std::string> first_fault(std::string_view bytes);

// Whether `bytes` is valid UTF-8: first_fault() finds none.
inline bool is_valid(std::string_view bytes) { return !first_fault(bytes); }

// `bytes` with every invalid sequence replaced by U+FFFD, one replacement per maximal invalid prefix.
std::string lossy(std::string_view bytes);

// `text` without the Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view text);

}  // namespace velmora::utf8
