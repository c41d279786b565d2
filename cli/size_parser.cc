/*
 * Turns a typed capacity into a number and a unit, or throws a SizeParseError naming what is
 * wrong. The text is sorted character by character into digits and unit, then the number is
 * checked before the unit.
 */
#include "cli/size_parser.h"

#include <charconv>

#include "platform/unicode.h"

namespace kelvane::cli {

std::string SizeParseErrorCases::Malformed::describe() const {
  return "cannot parse size '" + text + "' (expected forms: 512MB, 1GB, 2G)";
}
std::string SizeParseErrorCases::UnknownUnit::describe() const {
  return "unknown unit '" + unit + "' (use MB or GB)";
}

VolumeSize SizeParser::parse(std::string_view typed) {
  const std::string text = unicode::trimSpacesAndTabs(typed);
  if (text.empty()) throw SizeParseError(SizeParseError::Empty{});

  std::string digits, unit;
  for (const std::string& character : unicode::graphemes(text)) {
    if (unicode::hasWholeNumberValue(character)) {
      // 1.5GB ends here, because the point already counts as unit when the 5 arrives; so does
      // -5MB.
      if (!unit.empty()) throw SizeParseError(SizeParseError::Malformed{std::string(typed)});
      digits += character;
    } else if (!unicode::isWhitespace(character)) {
      unit += character;
    }
  }
  if (digits.empty()) throw SizeParseError(SizeParseError::Malformed{std::string(typed)});

  // Only ASCII digits read as a number; digits of other scripts, and values
  // past 64 bits, end here.
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end is compared too, since from_chars stops without an error at the first character it
  // cannot read after a valid start. 0TB fails here, before its unit is looked at.
  if (error != std::errc() || end != digits.data() + digits.size() || value < 1) {
    throw SizeParseError(SizeParseError::NonPositive{});
  }

  const std::string upper = unicode::upperCased(unit);
  if (upper == "MB" || upper == "M") return VolumeSize{value, SizeUnit::MB};
  if (upper == "GB" || upper == "G") return VolumeSize{value, SizeUnit::GB};
  // A bare 512 is malformed, not an unknown unit with an empty name.
  if (unit.empty()) throw SizeParseError(SizeParseError::Malformed{std::string(typed)});
  throw SizeParseError(SizeParseError::UnknownUnit{unit});
}

}  // namespace kelvane::cli
