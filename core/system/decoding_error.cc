#include "core/system/decoding_error.h"

namespace kelvane {
namespace {

std::string at(const std::string& codingPath) {
  return codingPath.empty() ? std::string() : " at " + codingPath;
}

std::string describe(const DecodingError::Case& c) {
  return std::visit(
      Overloaded{
          [](const DecodingError::KeyNotFound& e) {
            return "missing key \"" + e.key + "\"" + at(e.codingPath);
          },
          [](const DecodingError::TypeMismatch& e) {
            return "expected " + e.expected + at(e.codingPath);
          },
          [](const DecodingError::DataCorrupted& e) { return e.detail + at(e.codingPath); },
      },
      c);
}

}  // namespace

DecodingError::DecodingError(Case c) : RAMDiskError(describe(c)), case_(std::move(c)) {}

}  // namespace kelvane
