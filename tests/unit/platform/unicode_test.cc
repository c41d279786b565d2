#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::unicode {
namespace {

// ICU answers for text beyond ASCII; plain ASCII is answered without it.
// Both halves are in each table.
TEST(Unicode, TrimsAndClassifiesCharacters) {
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\u2028x y\u3000\n\u0085"), "x y");
  EXPECT_EQ(trimWhitespaceAndNewlines("\xff "), "\xff");  // an invalid byte is kept
  EXPECT_EQ(trimSpacesAndTabs("\u00a0 5 MB\t"), "5 MB");
  EXPECT_EQ(trimSpacesAndTabs("\n5\n"), "\n5\n");  // line breaks are not spaces

  const std::pair<const char*, bool> whitespace[] = {
      {" ", true},      {"\t", true},      {"\r", true}, {"\u2003", true},
      {"\u0085", true}, {"\u200b", false}, {"x", false}, {"\x1f", false},
  };
  for (const auto& [c, expected] : whitespace) EXPECT_EQ(isWhitespace(c), expected) << c;

  const std::pair<const char*, bool> wholeNumbers[] = {
      {"7", true},  {"\u0663", true}, {"\u216b", true}, {"\u00bd", false},
      {"x", false}, {"12", false},    {"", false},
  };
  for (const auto& [c, expected] : wholeNumbers) EXPECT_EQ(hasWholeNumberValue(c), expected) << c;
}

TEST(Unicode, SplitsCasesAndCompares) {
  EXPECT_EQ(graphemes("e\u0301a"), (std::vector<std::string>{"e\u0301", "a"}));
  EXPECT_EQ(graphemes("\r\nb"), (std::vector<std::string>{"\r\n", "b"}));
  EXPECT_EQ(graphemes("ab"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(graphemeCount("\U0001F44D\U0001F3FD!"), 2u);

  EXPECT_EQ(upperCased("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(upperCased("abc-Z"), "ABC-Z");
  EXPECT_EQ(lowerCased("\u00c0B"), "\u00e0b");
  EXPECT_EQ(repairUtf8("a\xff"
                       "b"),
            "a\ufffd"
            "b");
  EXPECT_FALSE(isValidUtf8("a\xff"));

  EXPECT_TRUE(canonicallyEqual("\u00e9", "e\u0301"));
  EXPECT_FALSE(canonicallyEqual("A", "a"));
  EXPECT_TRUE(caseInsensitiveEqual("Stra\u00dfe", "STRASSE"));
  EXPECT_TRUE(caseInsensitiveEqual("\u00c9", "e\u0301"));
  EXPECT_TRUE(caseInsensitiveEqual("ABC", "abc"));
  EXPECT_FALSE(caseInsensitiveEqual("a", "b"));
}

// Every ASCII character gets the same answer alone (without ICU) as next to
// a character that needs ICU.
TEST(Unicode, AsciiAnswersAgreeWithIcu) {
  for (int i = 1; i < 0x80; ++i) {
    const std::string c(1, static_cast<char>(i));
    SCOPED_TRACE(i);
    EXPECT_EQ(upperCased(c + "\u00e9"), upperCased(c) + "\u00c9");
    EXPECT_EQ(lowerCased(c + "\u00c9"), lowerCased(c) + "\u00e9");
    EXPECT_TRUE(caseInsensitiveEqual(c + "\u00e9", upperCased(c) + "\u00c9"));
  }
}

}  // namespace
}  // namespace kelvane::unicode
