/*
 * Tests how a size typed by the user becomes a number and a unit, and which error each bad input
 * gives. White space is dropped wherever it stands, digits must come before unit letters, and the
 * unit is matched without regard to case. Errors are compared both by their message and by the
 * data they carry.
 */
#include "cli/size_parser.h"

#include <gtest/gtest.h>

namespace kelvane::cli {
namespace {

TEST(SizeParser, ValidSizes) {
  // The last entry is the largest number that fits: INT64_MAX parses, and one more is refused in
  // the next test.
  const std::pair<const char*, VolumeSize> cases[] = {
      {"512MB", {512, SizeUnit::MB}},
      {"512mb", {512, SizeUnit::MB}},
      {"512M", {512, SizeUnit::MB}},
      {"512 MB", {512, SizeUnit::MB}},
      {"  512 m\t", {512, SizeUnit::MB}},
      {"\u00a0512MB\u3000", {512, SizeUnit::MB}},  // no-break and ideographic spaces
      {"5 12MB", {512, SizeUnit::MB}},             // white space inside is skipped
      {"5\n1\r\n2 M\nB", {512, SizeUnit::MB}},
      {"1GB", {1, SizeUnit::GB}},
      {"1gb", {1, SizeUnit::GB}},
      {"1G", {1, SizeUnit::GB}},
      {"1gB", {1, SizeUnit::GB}},
      {"0001g", {1, SizeUnit::GB}},
      {"9223372036854775807MB", {INT64_MAX, SizeUnit::MB}},
  };
  for (const auto& [text, size] : cases) {
    // An exception is caught per entry, so one bad case is reported with its text and the rest
    // still run.
    try {
      EXPECT_EQ(SizeParser::parse(text), size) << text;
    } catch (const SizeParseError& e) {
      ADD_FAILURE() << text << ": " << e.description();
    }
  }
}

TEST(SizeParser, InvalidSizesAndTheirMessages) {
  // Messages quote the input as typed, outer spaces and letter case included. A number too large
  // for 64 bits gets the same message as zero.
  const std::pair<const char*, const char*> cases[] = {
      {"512", "cannot parse size '512' (expected forms: 512MB, 1GB, 2G)"},
      {"1GB2", "cannot parse size '1GB2' (expected forms: 512MB, 1GB, 2G)"},
      {"MB", "cannot parse size 'MB' (expected forms: 512MB, 1GB, 2G)"},
      {"-1GB", "cannot parse size '-1GB' (expected forms: 512MB, 1GB, 2G)"},
      {"+1GB", "cannot parse size '+1GB' (expected forms: 512MB, 1GB, 2G)"},
      {"1.5GB", "cannot parse size '1.5GB' (expected forms: 512MB, 1GB, 2G)"},
      {" 512 ", "cannot parse size ' 512 ' (expected forms: 512MB, 1GB, 2G)"},
      {"512KB", "unknown unit 'KB' (use MB or GB)"},
      {"2 TB", "unknown unit 'TB' (use MB or GB)"},
      {"2mib", "unknown unit 'mib' (use MB or GB)"},
      {"2-", "unknown unit '-' (use MB or GB)"},
      {"0MB", "size must be positive"},
      {"000g", "size must be positive"},
      {"123456789012345678901234567890MB", "size must be positive"},
      {"9223372036854775808MB", "size must be positive"},
      // Digits of other scripts count as digits but do not read as a number.
      {"\u0665\u0661\u0662MB", "size must be positive"},
      {"\u216bMB", "size must be positive"},  // ROMAN NUMERAL TWELVE
      {"", "size is empty"},
      {" \t\u2003 ", "size is empty"},
  };
  for (const auto& [text, message] : cases) {
    try {
      SizeParser::parse(text);
      // Reached only if parse did not throw, which is itself the failure.
      ADD_FAILURE() << "parsed " << text;
    } catch (const SizeParseError& e) {
      EXPECT_EQ(e.description(), message) << text;
    }
  }
}

TEST(SizeParser, ErrorCasesCarryTheirData) {
  EXPECT_THROW(
      {
        try {
          SizeParser::parse("5 kB");
        } catch (const SizeParseError& e) {
          EXPECT_EQ(e, SizeParseError(SizeParseError::UnknownUnit{"kB"}));
          // The data is checked inside, then the error is thrown on so that EXPECT_THROW sees it;
          // without this line the outer check would fail.
          throw;
        }
      },
      SizeParseError);
  // A combining mark makes a digit part of a larger character that has no
  // numeric value: it is a unit letter, so the digit that follows is misplaced.
  try {
    SizeParser::parse("5\u03011MB");
    ADD_FAILURE() << "parsed";
  } catch (const SizeParseError& e) {
    // The error holds the whole input, not just the part that was misplaced.
    EXPECT_EQ(e, SizeParseError(SizeParseError::Malformed{"5\u03011MB"}));
  }
}

}  // namespace
}  // namespace kelvane::cli
