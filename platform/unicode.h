// Unicode text operations on UTF-8 strings, done with ICU. Text that is not
// valid UTF-8 is read with each bad sequence as U+FFFD unless said otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::unicode {

bool isValidUtf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// Strips white space and line breaks (categories Zs, Zl, Zp, U+0009-U+000D,
// U+0085) from both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Strips space separators (category Zs) and tabs from both ends.
std::string trimSpacesAndTabs(std::string_view text);

// The user-perceived characters (extended grapheme clusters), in order.
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);
// The columns a terminal gives `text`: two for each user-perceived
// character that is wide (East Asian Wide or Fullwidth, or an emoji shown
// as one), none for one made only of marks and format characters (a
// combining mark on its own, a zero-width joiner), one for any other.
std::size_t displayWidth(std::string_view text);

// For one user-perceived character: whether its first scalar has the
// White_Space property (line breaks included).
bool isWhitespace(std::string_view character);

// For one user-perceived character: whether it is a single scalar whose
// Unicode numeric value is a whole number (digits of any script, and others
// such as U+216B ROMAN NUMERAL TWELVE).
bool hasWholeNumberValue(std::string_view character);

// Full upper-casing, independent of the user's locale ("ß" gives "SS").
std::string upperCased(std::string_view text);

// Full lower-casing, independent of the user's locale.
std::string lowerCased(std::string_view text);

// Equal under canonical equivalence ("é" precomposed equals "e" + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full lower-casing, independent of the user's locale.
std::string lowerCased(std::string_view text);

// Equal under canonical equivalence and default case folding, independent of
// the user's locale.
bool caseInsensitiveEqual(std::string_view a, std::string_view b);

}  // namespace kelvane::unicode
