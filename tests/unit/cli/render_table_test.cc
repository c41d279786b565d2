#include "cli/render_table.h"

#include <gtest/gtest.h>

namespace kelvane::cli {
namespace {

TEST(RenderTable, HeaderAloneWhenThereAreNoRows) {
  EXPECT_EQ(renderTable({"URL", "SIZE", "STATE", "MOUNT PATH"}, {}),
            "URL  SIZE  STATE  MOUNT PATH");
}

TEST(RenderTable, PadsAllButTheLastCellAndNeverCuts) {
  EXPECT_EQ(renderTable({"A", "BB", "C"}, {{"long cell", "x", "last is not padded"}, {"y"}}),
            "A          BB  C\n"
            "long cell  x   last is not padded\n"
            "y");
}

TEST(RenderTable, CountsTheColumnsATerminalGivesEachCharacter) {
  // 🚀 is one wide character of four bytes; e + U+0301 one narrow one of
  // three; the family emoji one wide one of many; a flag (two regional
  // indicators) one wide one; each CJK character is wide.
  const std::string rocket = "\U0001F680Fast";
  const std::string accent = "Cafe\u0301";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string flag = "\U0001F1EB\U0001F1F7";
  const std::string cjk = "\u65E5\u672C\u8A9E";
  // clang-format off
  EXPECT_EQ(renderTable({"NAME", "X"},
                        {{rocket, "1"}, {accent, "2"}, {family, "3"}, {flag, "4"}, {cjk, "5"}}),
            "NAME    X\n" +
            rocket + "  1\n" +      // 6 columns, padded to 8
            accent + "    2\n" +    // 4
            family + "      3\n" +  // 2
            flag + "      4\n" +    // 2
            cjk + "  5");            // 6
  // clang-format on
}

// A name may hold anything a folder's name may: a row stays one line.
TEST(RenderTable, ControlCharactersAreEscapedSoEveryRowIsOneLine) {
  EXPECT_EQ(renderTable({"NAME", "X"}, {{"a\nb\tc", "1"}, {"e\x1b[2J\\", "2"}, {"\u0085!", "3"}}),
            "NAME        X\n"
            "a\\nb\\tc     1\n"
            "e\\x1b[2J\\\\  2\n"
            "\\x85!       3");
}

}  // namespace
}  // namespace kelvane::cli
