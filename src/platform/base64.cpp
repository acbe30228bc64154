#include "platform/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::base64 {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char PAD = '=';
constexpr std::uint8_t INVALID = 0xff;
// Encoded text is checked in blocks of this many symbols; only the last block may hold padding.
constexpr std::size_t BLOCK = 8;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = INVALID;
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto TABLE = make_table();

std::uint8_t value_of(char c) { return TABLE[static_cast<unsigned char>(c)]; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

std::string invalid_byte(std::size_t offset, char c) { return fmt::format("Invalid byte {}, offset {}.", byte_of(c), offset); }

// Every pair of symbols, indexed by the 12 bits they stand for: two symbols per lookup instead of one.
struct SymbolPairs {
  char pair[4096][2];
};

constexpr SymbolPairs make_pairs() {
  SymbolPairs out{};
  for (std::size_t bits = 0; bits < 4096; ++bits) {
    out.pair[bits][0] = ALPHABET[bits >> 6];
    out.pair[bits][1] = ALPHABET[bits & 0x3f];
  }
  return out;
}
constexpr SymbolPairs PAIRS = make_pairs();

// Writes the four symbols of each of `groups` groups of three bytes; returns their end.
char* encode_groups_scalar(const unsigned char* in, std::size_t groups, char* out) {
  // Two groups at a time: six bytes, four lookups.
  for (; groups >= 2; groups -= 2, in += 6, out += 8) {
    const std::uint64_t n = std::uint64_t{in[0]} << 40 | std::uint64_t{in[1]} << 32 | std::uint64_t{in[2]} << 24 |
                            std::uint64_t{in[3]} << 16 | std::uint64_t{in[4]} << 8 | std::uint64_t{in[5]};
    std::memcpy(out, PAIRS.pair[n >> 36 & 0xfff], 2);
    std::memcpy(out + 2, PAIRS.pair[n >> 24 & 0xfff], 2);
    std::memcpy(out + 4, PAIRS.pair[n >> 12 & 0xfff], 2);
    std::memcpy(out + 6, PAIRS.pair[n & 0xfff], 2);
  }
  if (groups == 1) {
    const std::uint32_t n = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]};
    std::memcpy(out, PAIRS.pair[n >> 12], 2);
    std::memcpy(out + 2, PAIRS.pair[n & 0xfff], 2);
    out += 4;
  }
  return out;
}

#if defined(__x86_64__)
// Sixteen symbols at a time with SSSE3 byte shuffles: each lane of four bytes takes one group of three, whose
// four 6-bit values are moved into place with two multiplies and then turned into symbols by adding the
// offset of their alphabet range. A load reads 16 bytes for the 12 it uses, so the last groups go the scalar
// way.
__attribute__((target("ssse3"))) char* encode_groups_ssse3(const unsigned char* in, std::size_t groups, char* out) {
  constexpr std::size_t GROUPS_PER_STEP = 4;
  constexpr std::size_t LOADED = 16;
  // Bytes 1 0 2 1 of each group, so that every 16-bit half holds the two values it yields.
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m128i high_bits = _mm_set1_epi32(0x0fc0fc00);
  const __m128i high_shift = _mm_set1_epi32(0x04000040);
  const __m128i low_bits = _mm_set1_epi32(0x003f03f0);
  const __m128i low_shift = _mm_set1_epi32(0x01000010);
  // Value ranges: 0-25 'A'.., 26-51 'a'.., 52-61 '0'.., 62 '+', 63 '/'; the range picks the offset to add.
  const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  const __m128i above_letters = _mm_set1_epi8(51);
  const __m128i capitals_end = _mm_set1_epi8(26);
  const __m128i capitals_slot = _mm_set1_epi8(13);
  for (; groups >= GROUPS_PER_STEP + 2; groups -= GROUPS_PER_STEP, in += 12, out += LOADED) {
    static_assert(GROUPS_PER_STEP * 3 + 4 == LOADED);
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    bytes = _mm_shuffle_epi8(bytes, spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, high_bits), high_shift);
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, low_bits), low_shift);
    const __m128i values = _mm_or_si128(high, low);
    // 0 for 0-51 (capitals become 13 below), 1-12 for 52-63.
    __m128i slot = _mm_subs_epu8(values, above_letters);
    slot = _mm_or_si128(slot, _mm_and_si128(_mm_cmpgt_epi8(capitals_end, values), capitals_slot));
    const __m128i symbols = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, slot));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), symbols);
  }
  return encode_groups_scalar(in, groups, out);
}

bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

char* encode_groups(const unsigned char* in, std::size_t groups, char* out) {
#if defined(__x86_64__)
  if (has_ssse3()) return encode_groups_ssse3(in, groups, out);
#endif
  return encode_groups_scalar(in, groups, out);
}

// The padded symbols of a last group of one or two bytes.
char* encode_last(const unsigned char* in, std::size_t count, char* out) {
  if (count == 0) return out;
  const std::uint32_t n = std::uint32_t{in[0]} << 16 | (count == 2 ? std::uint32_t{in[1]} << 8 : 0U);
  out[0] = ALPHABET[n >> 18 & 0x3f];
  out[1] = ALPHABET[n >> 12 & 0x3f];
  out[2] = count == 2 ? ALPHABET[n >> 6 & 0x3f] : PAD;
  out[3] = PAD;
  return out + 4;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out(encoded_length(bytes.size()), '\0');
  char* end = encode_groups(bytes_of(bytes), bytes.size() / 3, out.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  encode_last(bytes_of(bytes) + whole, bytes.size() - whole, end);
  return out;
}

char* StreamEncoder::add(std::string_view bytes, char* out) {
  // Waiting bytes first take what completes their group.
  if (held_ > 0 && !bytes.empty()) {
    const std::size_t taken = std::min(3 - held_, bytes.size());
    std::memcpy(held_bytes_ + held_, bytes.data(), taken);
    held_ += taken;
    bytes.remove_prefix(taken);
    if (held_ < 3) return out;
    out = encode_groups(held_bytes_, 1, out);
    held_ = 0;
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  out = encode_groups(bytes_of(bytes), whole / 3, out);
  for (std::size_t i = whole; i < bytes.size(); ++i) held_bytes_[held_++] = static_cast<unsigned char>(bytes[i]);
  return out;
}

void StreamEncoder::add(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + symbols_for(bytes.size()));
  add(bytes, out.data() + start);
}

char* StreamEncoder::finish(char* out) {
  out = encode_last(held_bytes_, held_, out);
  held_ = 0;
  return out;
}

void StreamEncoder::finish(std::string& out) {
  char last[FINAL_SYMBOLS];
  const char* end = finish(last);
  out.append(last, static_cast<std::size_t>(end - last));
}

Result<std::string, std::string> decode(std::string_view text) {
  const std::size_t remainder = text.size() % BLOCK;
  // One symbol too many for whole bytes. A stray last character (usually a line break) is the likelier fault.
  if (remainder == 1 || remainder == 5) {
    const char last = text.back();
    if (last != PAD && value_of(last) == INVALID) return unexpected(invalid_byte(text.size() - 1, last));
    return unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
  }

  // Every block before the last holds symbols only.
  const std::size_t tail_length = remainder == 0 ? std::min(BLOCK, text.size()) : remainder;
  const std::size_t tail_start = text.size() - tail_length;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int pending = 0;
  auto push = [&](std::uint8_t value) {
    bits = bits << 6 | value;
    if (++pending == 4) {
      out += static_cast<char>(bits >> 16 & 0xff);
      out += static_cast<char>(bits >> 8 & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      pending = 0;
    }
  };
  for (std::size_t i = 0; i < tail_start; ++i) {
    const auto value = value_of(text[i]);
    if (value == INVALID) return unexpected(invalid_byte(i, text[i]));
    push(value);
  }

  // The last block: symbols, then at most the padding that completes its last quad.
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  char last_symbol = 0;
  for (std::size_t i = 0; i < tail_length; ++i) {
    const char c = text[tail_start + i];
    if (c == PAD) {
      // Padding may only follow the second or third symbol of a quad.
      if (i % 4 < 2) return unexpected(invalid_byte(tail_start + (padding > 0 ? first_padding : i), c));
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return unexpected(invalid_byte(tail_start + first_padding, PAD));
    const auto value = value_of(c);
    if (value == INVALID) return unexpected(invalid_byte(tail_start + i, c));
    last_symbol = c;
    ++symbols;
    push(value);
  }
  if ((symbols + padding) % 4 != 0) return unexpected(std::string("Invalid padding"));

  // A partial quad of 2 or 3 symbols gives 1 or 2 bytes; bits beyond them must be zero.
  if (pending == 2) {
    if ((bits & 0xf) != 0) {
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.", byte_of(last_symbol), tail_start + symbols - 1));
    }
    out += static_cast<char>(bits >> 4 & 0xff);
  } else if (pending == 3) {
    if ((bits & 0x3) != 0) {
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.", byte_of(last_symbol), tail_start + symbols - 1));
    }
    out += static_cast<char>(bits >> 10 & 0xff);
    out += static_cast<char>(bits >> 2 & 0xff);
  }
  return out;
}

}  // namespace velmora::base64
