// Why a JSON document could not be read as a record. The coding path names
// the place, e.g. "volumes[0].options".
#pragma once

#include <string>
#include <variant>

#include "platform/errors.h"

namespace kelvane {

class DecodingError : public RAMDiskError {
 public:
  struct KeyNotFound {
    std::string codingPath;
    std::string key;
    bool operator==(const KeyNotFound&) const = default;
  };
  struct TypeMismatch {
    std::string codingPath;
    std::string expected;  // "a string", "an integer", ...
    bool operator==(const TypeMismatch&) const = default;
  };
  struct DataCorrupted {
    std::string codingPath;  // "" for the document as a whole
    std::string detail;
    bool operator==(const DataCorrupted&) const = default;
  };
  using Case = std::variant<KeyNotFound, TypeMismatch, DataCorrupted>;

  explicit DecodingError(Case c);
  const Case& errorCase() const { return case_; }
  bool operator==(const DecodingError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

}  // namespace kelvane
