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

TEST(RenderTable, CountsUserPerceivedCharacters) {
  // 🚀 is one character of four bytes; e + U+0301 one of three; the family
  // emoji one of many; a flag is two regional indicators.
  const std::string rocket = "\U0001F680Fast";
  const std::string accent = "Cafe\u0301";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string flag = "\U0001F1EB\U0001F1F7";
  // clang-format off
  EXPECT_EQ(renderTable({"NAME", "X"}, {{rocket, "1"}, {accent, "2"}, {family, "3"}, {flag, "4"}}),
            "NAME   X\n" +
            rocket + "  1\n" +      // 5 characters, padded to 7
            accent + "   2\n" +     // 4 characters
            family + "      3\n" +  // 1 character
            flag + "      4");      // 1 character
  // clang-format on
}

}  // namespace
}  // namespace kelvane::cli
