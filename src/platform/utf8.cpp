/*
 * Checks, repairs and trims UTF-8 text. first_fault and lossy read the bytes the same way: the
 * lead byte sets the width of the sequence and the range allowed for its second byte, and each
 * later byte only has to be a continuation byte. first_fault stops at the first bad sequence and
 * describes it. lossy copies each valid sequence and writes one U+FFFD for each broken prefix.
 * trim cuts ASCII and the listed wider Unicode blanks from both ends without copying.
 */
#include "platform/utf8.hpp"

#include <fmt/format.h>

namespace velmora::utf8 {

std::optional<std::string> first_fault(std::string_view bytes) {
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
    // A lead byte that is the last byte of the input counts as incomplete, not invalid.
    if (i + 1 >= n) return incomplete(i);
    // A second byte out of range is reported as a sequence of 1 byte at the lead. For example, E0
    // 80 fails here because E0 needs A0..BF, which refuses the overlong form.
    if (at(i + 1) < low || at(i + 1) > high) return bad(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      // The length reported is the number of bytes checked so far. For F0 90 80 41, k reaches 3 at
      // 41, so the text names a sequence of 3 bytes from i.
      if (!continuation(at(i + k))) return bad(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  // The output can outgrow this reservation, because one invalid byte becomes the three bytes of
  // U+FFFD.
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
    // A broken sequence gets one replacement and moves on by `good` bytes, so the byte that broke
    // it starts the next round. For example, E2 82 41 gives U+FFFD and then "A". A byte that
    // cannot lead a sequence (width 0) gives one replacement per byte.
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
  // The range '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (edge == ' ' || (edge >= '\t' && edge <= '\r')) {
    from_end ? text.remove_suffix(1) : text.remove_prefix(1);
    return true;
  }
  // A wide blank is matched as its whole encoding, so no part of a multi-byte character is cut off
  // on its own.
  for (auto w : wide) {
    if (from_end ? text.ends_with(w) : text.starts_with(w)) {
      from_end ? text.remove_suffix(w.size()) : text.remove_prefix(w.size());
      return true;
    }
  }
  return false;
}

}  // namespace

// Takes off one character per call until neither end has white space. The result views the bytes
// of `text` and must not outlive them.
std::string_view trim(std::string_view text) {
  while (strip_white_space(text, false)) {
  }
  while (strip_white_space(text, true)) {
  }
  return text;
}

}  // namespace velmora::utf8
