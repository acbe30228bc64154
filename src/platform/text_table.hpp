#pragma once
// Plain text tables for log records:
//
//   +---------+-----------------+
//   | Channel | Pings in flight |
//   +---------+-----------------+
//   | a       | 0               |
//   +---------+-----------------+
//
// Every row, the first included, is followed by a border line; each line ends with a line feed. A column is as
// wide as the display width of its widest cell; shorter cells are padded with spaces on the right.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text_table {

// Terminal columns the UTF-8 text takes: East Asian wide and fullwidth characters and emoji take two,
// combining marks, format characters and control characters none, everything else one (an invalid byte too).
std::size_t display_width(std::string_view text);

using Row = std::vector<std::string>;

// Rows may differ in length; a missing cell is empty.
std::string render(const std::vector<Row>& rows);

}  // namespace velmora::text_table
