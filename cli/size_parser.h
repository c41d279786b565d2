// Capacities as the user types them: 512MB, 512 m, 1GB, 2G.
#pragma once

#include <string>
#include <string_view>

#include "core/volume/volume.h"
#include "platform/errors.h"

namespace kelvane::cli {

struct SizeParseErrorCases {
  struct Malformed {
    std::string text;  // exactly as typed
    bool operator==(const Malformed&) const = default;
    std::string describe() const;
  };
  struct UnknownUnit {
    std::string unit;  // as collected, before upper-casing
    bool operator==(const UnknownUnit&) const = default;
    std::string describe() const;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
    std::string describe() const { return "size is empty"; }
  };
  struct NonPositive {
    bool operator==(const NonPositive&) const = default;
    std::string describe() const { return "size must be positive"; }
  };
};

class SizeParseError
    : public CaseError<SizeParseErrorCases, SizeParseErrorCases::Malformed,
                       SizeParseErrorCases::UnknownUnit, SizeParseErrorCases::Empty,
                       SizeParseErrorCases::NonPositive> {
 public:
  using CaseError::CaseError;
};

namespace SizeParser {

// Blanks (space separators, tabs) around the text are ignored, and any
// white space inside it is skipped. Characters with a whole-number value
// are digits, all others are the unit; a digit after the unit is malformed.
// The digits must read as a positive 64-bit decimal number in ASCII; the
// unit, upper-cased, must be MB, M, GB or G. Throws SizeParseError.
VolumeSize parse(std::string_view text);

}  // namespace SizeParser
}  // namespace kelvane::cli
