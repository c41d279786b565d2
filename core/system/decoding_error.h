// Why a JSON document could not be read as a record. The coding path names
// the place, e.g. "volumes[0].options".
#pragma once

#include <string>

#include "platform/errors.h"

namespace kelvane {

struct DecodingErrorCases {
  struct KeyNotFound {
    std::string codingPath;
    std::string key;
    bool operator==(const KeyNotFound&) const = default;
    std::string describe() const;
  };
  struct TypeMismatch {
    std::string codingPath;
    std::string expected;  // "a string", "an integer", ...
    bool operator==(const TypeMismatch&) const = default;
    std::string describe() const;
  };
  struct DataCorrupted {
    std::string codingPath;  // "" for the document as a whole
    std::string detail;
    bool operator==(const DataCorrupted&) const = default;
    std::string describe() const;
  };
};

class DecodingError
    : public CaseError<DecodingErrorCases, DecodingErrorCases::KeyNotFound,
                       DecodingErrorCases::TypeMismatch, DecodingErrorCases::DataCorrupted> {
 public:
  using CaseError::CaseError;
};

}  // namespace kelvane
