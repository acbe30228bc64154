/*
 * Tests display_width and render from text_table. Widths count the terminal columns that UTF-8
 * text takes, not its bytes. render pads every cell to its column's widest display width and draws
 * +---+ border lines around each row.
 */
#include "platform/text_table.hpp"

#include <gtest/gtest.h>

namespace velmora::text_table {
namespace {

TEST(TextTable, DisplayWidthCountsColumnsNotBytes) {
  struct Row {
    const char* text;
    std::size_t width;
  };
  const Row rows[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA4pfel", 5},                     // precomposed umlaut: one column, two bytes
      {"a\xCC\x88", 1},                        // a + combining diaeresis
      {"\xE6\x97\xA5\xE5\xBF\x97", 4},         // two CJK ideographs
      {"\xF0\x9F\x93\xA6", 2},                 // an emoji
      {"\xEF\xBC\xA1", 2},                     // fullwidth A
      {"\xE2\x80\x8B", 0},                     // zero width space
      {"a\tb", 2},                             // a control character takes none
      {"\xFF", 1},                             // an invalid byte shows as one replacement character
  };
  for (const auto& row : rows) {
    // Names the failing row's text in any failure message.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(display_width(row.text), row.width);
  }
}

TEST(TextTable, PadsEachColumnToItsWidestCellByDisplayWidth) {
  // The first column is 24 wide: 20 ASCII characters plus two ideographs of width 2, so its border
  // has 26 dashes with the one-space margins. The 20-digit cell makes the second column's border
  // 22 dashes.
  const std::string table = render({{"Channel", "Pings in flight"},
                                    {"program-log-channel-\xE6\x97\xA5\xE5\xBF\x97", "2"},
                                    {"k\xC3\xB6ln", "12345678901234567890"}});
  // The third row's first cell is padded with 21 spaces, so its text counts as 4 columns, not its
  // 5 bytes.
  EXPECT_EQ(table,
            "+--------------------------+----------------------+\n"
            "| Channel                  | Pings in flight      |\n"
            "+--------------------------+----------------------+\n"
            "| program-log-channel-\xE6\x97\xA5\xE5\xBF\x97 | 2                    |\n"
            "+--------------------------+----------------------+\n"
            "| k\xC3\xB6ln                     | 12345678901234567890 |\n"
            "+--------------------------+----------------------+\n");
}

TEST(TextTable, AHeadRowAloneSitsBetweenTwoBorders) {
  // With the head row alone, widths 7 and 15 give borders of 9 and 17 dashes, and the row still
  // sits between two border lines.
  EXPECT_EQ(render({{"Channel", "Pings in flight"}}),
            "+---------+-----------------+\n"
            "| Channel | Pings in flight |\n"
            "+---------+-----------------+\n");
}

}  // namespace
}  // namespace velmora::text_table
