#pragma once
// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding). The error texts are part of the agent's log output
// and are fixed.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace velmora::base64 {

// Always padded.
std::string encode(std::string_view bytes);

// The length of the padded text of `bytes` bytes.
constexpr std::size_t encoded_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Encodes bytes handed over in pieces of any size, giving the same text as encode() of the pieces joined: each
// piece yields the symbols of its whole groups of three bytes, and up to two bytes wait for the next piece.
class StreamEncoder {
 public:
  // The most symbols that finish() writes.
  static constexpr std::size_t FINAL_SYMBOLS = 4;

  // How many symbols add() writes for `bytes` more bytes.
  std::size_t symbols_for(std::size_t bytes) const { return (held_ + bytes) / 3 * 4; }
  // Writes symbols_for(bytes.size()) symbols from `out` on and returns their end.
  char* add(std::string_view bytes, char* out);
  // Appends them to `out`.
  void add(std::string_view bytes, std::string& out);
  // The last group with its padding, or nothing when no byte waits; the encoder is then empty again.
  char* finish(char* out);
  void finish(std::string& out);

 private:
  unsigned char held_bytes_[3]{};  // room for a whole group while one is completed
  std::size_t held_ = 0;
};

// Strict: only the alphabet, canonical padding required, no trailing bits in the last symbol, no whitespace.
// The error is one of "Invalid byte {}, offset {}." (the byte in decimal, then its offset), "Encoded text
// cannot have a 6-bit remainder.", "Invalid last symbol {}, offset {}." and "Invalid padding".
Result<std::string, std::string> decode(std::string_view text);

}  // namespace velmora::base64
