#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding) and the UTF-8 check that every decoded text of the
// agent goes through. The error texts are part of the agent's log output and are fixed.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::base64 {

// Always padded.
std::string encode(std::string_view bytes);

// Strict: only the alphabet, canonical padding required, no trailing bits in the last symbol, no whitespace.
// The error is one of "Invalid byte {}, offset {}." (the byte in decimal, then its offset), "Encoded text
// cannot have a 6-bit remainder.", "Invalid last symbol {}, offset {}." and "Invalid padding".
Result<std::string, std::string> decode(std::string_view text);

}  // namespace velmora::base64

namespace velmora::utf8 {

// No value when `bytes` is valid UTF-8, otherwise "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}" for the first fault.
std::optional<std::string> check(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD, one replacement per maximal invalid prefix.
std::string lossy(std::string_view bytes);

// `text` without the Unicode white space (the White_Space property) at either end.
std::string_view trim(std::string_view text);

}  // namespace velmora::utf8
