#include "platform/base64.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmora::base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char pad = '=';
constexpr std::uint8_t invalid = 0xff;
// Encoded text is checked in blocks of this many symbols; only the last block may hold padding.
constexpr std::size_t block = 8;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = invalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto table = make_table();

std::uint8_t value_of(char c) { return table[static_cast<unsigned char>(c)]; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

std::string invalid_byte(std::size_t offset, char c) { return fmt::format("Invalid byte {}, offset {}.", byte_of(c), offset); }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = byte_of(bytes[i]) << 16 | byte_of(bytes[i + 1]) << 8 | byte_of(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[n >> shift & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = byte_of(bytes[i]) << 16;
    out += alphabet[n >> 18 & 0x3f];
    out += alphabet[n >> 12 & 0x3f];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = byte_of(bytes[i]) << 16 | byte_of(bytes[i + 1]) << 8;
    out += alphabet[n >> 18 & 0x3f];
    out += alphabet[n >> 12 & 0x3f];
    out += alphabet[n >> 6 & 0x3f];
    out += pad;
  }
  return out;
}

Result<std::string, std::string> decode(std::string_view text) {
  const std::size_t remainder = text.size() % block;
  // One symbol too many for whole bytes. A stray last character (usually a line break) is the likelier fault.
  if (remainder == 1 || remainder == 5) {
    const char last = text.back();
    if (last != pad && value_of(last) == invalid) return unexpected(invalid_byte(text.size() - 1, last));
    return unexpected(std::string("Encoded text cannot have a 6-bit remainder."));
  }

  // Every block before the last holds symbols only.
  const std::size_t tail_length = remainder == 0 ? std::min(block, text.size()) : remainder;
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
    if (value == invalid) return unexpected(invalid_byte(i, text[i]));
    push(value);
  }

  // The last block: symbols, then at most the padding that completes its last quad.
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  char last_symbol = 0;
  for (std::size_t i = 0; i < tail_length; ++i) {
    const char c = text[tail_start + i];
    if (c == pad) {
      // Padding may only follow the second or third symbol of a quad.
      if (i % 4 < 2) return unexpected(invalid_byte(tail_start + (padding > 0 ? first_padding : i), c));
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return unexpected(invalid_byte(tail_start + first_padding, pad));
    const auto value = value_of(c);
    if (value == invalid) return unexpected(invalid_byte(tail_start + i, c));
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

namespace velmora::utf8 {

std::optional<std::string> check(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto continuation = [](unsigned char b) { return (b & 0xc0) == 0x80; };
  auto bad = [](std::size_t length, std::size_t index) {
    return std::optional<std::string>(fmt::format("invalid utf-8 sequence of {} bytes from index {}", length, index));
  };
  auto incomplete = [](std::size_t index) {
    return std::optional<std::string>(fmt::format("incomplete utf-8 byte sequence from index {}", index));
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Width from the lead byte; overlong forms, surrogates and code points above U+10FFFF are refused by
    // the range of the second byte.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    std::size_t width = 0;
    if (first >= 0xc2 && first <= 0xdf) {
      width = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
      width = 3;
      if (first == 0xe0) low = 0xa0;
      if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
      width = 4;
      if (first == 0xf0) low = 0x90;
      if (first == 0xf4) high = 0x8f;
    } else {
      return bad(1, i);
    }
    if (i + 1 >= n) return incomplete(i);
    if (at(i + 1) < low || at(i + 1) > high) return bad(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      if (!continuation(at(i + k))) return bad(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  auto continuation = [&](std::size_t at) {
    return at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80;
  };
  while (i < bytes.size()) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    if (first < 0x80) {
      out += bytes[i++];
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
    }
    // The length of the valid prefix of the sequence that starts here.
    std::size_t good = 1;
    if (width != 0 && i + 1 < bytes.size()) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= low && second <= high) {
        good = 2;
        while (good < width && continuation(i + good)) ++good;
      }
    }
    if (width != 0 && good == width) {
      out.append(bytes.substr(i, width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += good;
  }
  return out;
}

namespace {

// Takes one white-space character off the front or the back of `text`; false when there is none.
bool strip_white_space(std::string_view& text, bool from_end) {
  // Unicode white space, as UTF-8, besides the ASCII blanks.
  static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                              "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                              "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  if (text.empty()) return false;
  const char edge = from_end ? text.back() : text.front();
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) {
    from_end ? text.remove_suffix(1) : text.remove_prefix(1);
    return true;
  }
  for (auto w : wide) {
    if (from_end ? text.ends_with(w) : text.starts_with(w)) {
      from_end ? text.remove_suffix(w.size()) : text.remove_prefix(w.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (strip_white_space(text, false)) {
  }
  while (strip_white_space(text, true)) {
  }
  return text;
}

}  // namespace velmora::utf8
