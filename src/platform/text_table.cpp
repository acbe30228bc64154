/*
 * Renders rows of strings as a bordered text table whose columns are sized by terminal display
 * width rather than by byte count. display_width decodes UTF-8 one code point at a time with
 * decode and sums width_of over them. width_of looks each code point up in two sorted range
 * tables. render measures every cell that way first, then writes the borders and the padded rows.
 */
#include "platform/text_table.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace velmora::text_table {
namespace {

// An inclusive range of code points, first to last. The tables below must stay in ascending order
// without overlaps, because in searches them by binary search.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks and format characters of the scripts met in practice, which take no column of their own.
constexpr std::array ZERO_WIDTH{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x05BF, 0x05BF},
    Range{0x05C1, 0x05C2}, Range{0x05C4, 0x05C5}, Range{0x05C7, 0x05C7}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0670, 0x0670}, Range{0x06D6, 0x06DC}, Range{0x06DF, 0x06E4},
    Range{0x06E7, 0x06E8}, Range{0x06EA, 0x06ED}, Range{0x0900, 0x0902}, Range{0x093A, 0x093A},
    Range{0x093C, 0x093C}, Range{0x0941, 0x0948}, Range{0x094D, 0x094D}, Range{0x0951, 0x0957},
    Range{0x0962, 0x0963}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1160, 0x11FF}, Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F},
    Range{0x202A, 0x202E}, Range{0x2060, 0x2064}, Range{0x20D0, 0x20FF}, Range{0xFE00, 0xFE0F},
    Range{0xFE20, 0xFE2F}, Range{0xFEFF, 0xFEFF}, Range{0xE0000, 0xE0FFF},
};

// East Asian wide and fullwidth characters, and the emoji shown two columns wide.
constexpr std::array DOUBLE_WIDTH{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x23F0, 0x23F0},   Range{0x23F3, 0x23F3},   Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},
    Range{0x2648, 0x2653},   Range{0x267F, 0x267F},   Range{0x2693, 0x2693},   Range{0x26A1, 0x26A1},
    Range{0x26AA, 0x26AB},   Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x26CE, 0x26CE},
    Range{0x26D4, 0x26D4},   Range{0x26EA, 0x26EA},   Range{0x26F2, 0x26F3},   Range{0x26F5, 0x26F5},
    Range{0x26FA, 0x26FA},   Range{0x26FD, 0x26FD},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x274E, 0x274E},   Range{0x2753, 0x2755},
    Range{0x2757, 0x2757},   Range{0x2795, 0x2797},   Range{0x27B0, 0x27B0},   Range{0x27BF, 0x27BF},
    Range{0x2B1B, 0x2B1C},   Range{0x2B50, 0x2B50},   Range{0x2B55, 0x2B55},   Range{0x2E80, 0x303E},
    Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},   Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},
    Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},   Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},
    Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},   Range{0xFFE0, 0xFFE6},   Range{0x16FE0, 0x16FE4},
    Range{0x17000, 0x18CFF}, Range{0x1B000, 0x1B2FF}, Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF},
    Range{0x1F18E, 0x1F18E}, Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F202}, Range{0x1F210, 0x1F23B},
    Range{0x1F240, 0x1F248}, Range{0x1F250, 0x1F251}, Range{0x1F260, 0x1F265}, Range{0x1F300, 0x1F320},
    Range{0x1F32D, 0x1F335}, Range{0x1F337, 0x1F37C}, Range{0x1F37E, 0x1F393}, Range{0x1F3A0, 0x1F3CA},
    Range{0x1F3CF, 0x1F3D3}, Range{0x1F3E0, 0x1F3F0}, Range{0x1F3F4, 0x1F3F4}, Range{0x1F3F8, 0x1F43E},
    Range{0x1F440, 0x1F440}, Range{0x1F442, 0x1F4FC}, Range{0x1F4FF, 0x1F53D}, Range{0x1F54B, 0x1F54E},
    Range{0x1F550, 0x1F567}, Range{0x1F57A, 0x1F57A}, Range{0x1F595, 0x1F596}, Range{0x1F5A4, 0x1F5A4},
    Range{0x1F5FB, 0x1F64F}, Range{0x1F680, 0x1F6C5}, Range{0x1F6CC, 0x1F6CC}, Range{0x1F6D0, 0x1F6D2},
    Range{0x1F6D5, 0x1F6D7}, Range{0x1F6EB, 0x1F6EC}, Range{0x1F6F4, 0x1F6FC}, Range{0x1F7E0, 0x1F7EB},
    Range{0x1F90C, 0x1F93A}, Range{0x1F93C, 0x1F945}, Range{0x1F947, 0x1F9FF}, Range{0x1FA70, 0x1FAFF},
    Range{0x20000, 0x2FFFD}, Range{0x30000, 0x3FFFD},
};

// Binary search for the last range starting at or below c, then a check that c does not pass its
// end. With ZERO_WIDTH, 0x0301 finds {0x0300, 0x036F} and is inside it. 0x0400 finds the same
// range but is past its end. Anything below 0x0300 finds no range at all.
template <std::size_t N>
bool in(const std::array<Range, N>& ranges, char32_t c) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), c,
                                      [](char32_t value, const Range& range) { return value < range.first; });
  return after != ranges.begin() && c <= std::prev(after)->last;
}

constexpr char32_t C1_CONTROLS_END = 0xA0;
constexpr char32_t ASCII_DELETE = 0x7F;
constexpr char32_t ASCII_BLANK = 0x20;

std::size_t width_of(char32_t c) {
  // Controls below the blank, and DEL up to just before C1_CONTROLS_END, take no column.
  if (c < ASCII_BLANK || (c >= ASCII_DELETE && c < C1_CONTROLS_END)) return 0;
  if (in(ZERO_WIDTH, c)) return 0;
  // Anything outside both tables takes one column, including U+FFFD from an invalid byte.
  return in(DOUBLE_WIDTH, c) ? 2 : 1;
}

// The code point at `i` and its length in bytes; an invalid byte reads as U+FFFD, one byte long.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  constexpr char32_t replacement = 0xFFFD;
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t c = 0;
  // Only lead bytes 0xC2 to 0xF4 start a multi-byte sequence. 0x80 to 0xC1 and 0xF5 upward fall
  // through to the replacement.
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07U;
  } else {
    return {replacement, 1};
  }
  // A sequence cut off by the end of the text, or broken by a byte that is not 10xxxxxx, yields
  // U+FFFD for the lead byte alone. The byte after it is then decoded afresh.
  if (i + length > text.size()) return {replacement, 1};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0U) != 0x80U) return {replacement, 1};
    // Each continuation byte adds six bits: "é" as C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, two bytes
    // long.
    c = (c << 6U) | (next & 0x3FU);
  }
  return {c, length};
}

void append_border(std::string& out, const std::vector<std::size_t>& widths) {
  out += '+';
  for (const auto width : widths) {
    // Two extra dashes cover the blank on each side of the cell: widths {7, 15} give
    // "+---------+-----------------+".
    out.append(width + 2, '-');
    out += '+';
  }
  out += '\n';
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  // decode always returns a length of at least one, so the loop moves forward on any input.
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = decode(text, i);
    width += width_of(c);
    i += length;
  }
  return width;
}

std::string render(const std::vector<Row>& rows) {
  std::size_t columns = 0;
  // The table is as wide as its longest row. With no rows, only a single "+" line is written.
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : rows) {
    // Widths count display columns, not bytes: a cell of two CJK characters measures 4 although it
    // is 6 bytes.
    for (std::size_t k = 0; k < row.size(); ++k) widths[k] = std::max(widths[k], display_width(row[k]));
  }
  std::string out;
  append_border(out, widths);
  for (const auto& row : rows) {
    out += '|';
    for (std::size_t k = 0; k < columns; ++k) {
      const std::string_view cell = k < row.size() ? std::string_view(row[k]) : std::string_view();
      out += ' ';
      out += cell;
      // widths[k] is the maximum over its column, so this subtraction never goes below zero. A
      // missing cell in a shorter row gets the full width in blanks.
      out.append(widths[k] - display_width(cell), ' ');
      out += " |";
    }
    out += '\n';
    // A border follows each row, so the text always ends with a border line.
    append_border(out, widths);
  }
  return out;
}

}  // namespace velmora::text_table
