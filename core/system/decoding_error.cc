/*
 * Turns each kind of decoding failure into one line of text, followed by its place unless the
 * coding path is empty.
 */
#include "core/system/decoding_error.h"

namespace kelvane {
namespace {

std::string at(const std::string& codingPath) {
  return codingPath.empty() ? std::string() : " at " + codingPath;
}

}  // namespace

using E = DecodingErrorCases;

std::string E::KeyNotFound::describe() const {
  return "missing key \"" + key + "\"" + at(codingPath);
}
std::string E::TypeMismatch::describe() const { return "expected " + expected + at(codingPath); }
std::string E::DataCorrupted::describe() const { return detail + at(codingPath); }

}  // namespace kelvane
