// The contract every error of the core fulfils, and the records that carry
// diagnostics along with an error.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelvane {

// A value of a diagnostic tag, a log metadata entry or an error context.
using DiagnosticValue = std::variant<bool, std::int64_t, double, std::string>;
using DiagnosticMap = std::map<std::string, DiagnosticValue>;

// A text sent along with an error to a diagnostics service.
struct ErrorAttachment {
  std::string filename;     // e.g. "rclone-error.log"
  std::string contentType;  // e.g. "text/plain"
  std::string body;         // raw bytes
  bool operator==(const ErrorAttachment&) const = default;
};

// A named set of values describing what was going on when an error happened.
struct ErrorContext {
  std::string key;
  DiagnosticMap value;
  bool operator==(const ErrorContext&) const = default;

  // key "useCase", value {"name": name} plus every entry of `extra`; an
  // entry named "name" in `extra` replaces the name.
  static ErrorContext useCase(const std::string& name, const DiagnosticMap& extra = {});
};

// Base of every error type. The description is the user-facing text; what()
// returns the same text. Subclasses hold their cases as a std::variant and
// compare equal when case and payload are equal.
class RAMDiskError : public std::exception {
 public:
  explicit RAMDiskError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  virtual std::optional<DiagnosticMap> tags() const { return std::nullopt; }
  virtual std::optional<ErrorAttachment> attachment() const { return std::nullopt; }

 private:
  std::string description_;
};

// The base of an error that is one of several cases. `Cases` holds the
// case structs, so that they read as Error::SomeCase; each of them has
// `std::string describe() const`, its text, which becomes the error's
// description. Errors compare equal when case and payload are equal.
template <class Cases, class... Alternatives>
class CaseError : public RAMDiskError, public Cases {
 public:
  using Case = std::variant<Alternatives...>;

  explicit CaseError(Case c)
      : RAMDiskError(std::visit([](const auto& e) { return e.describe(); }, c)),
        case_(std::move(c)) {}

  const Case& errorCase() const { return case_; }
  bool operator==(const CaseError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// The visitor idiom: std::visit(Overloaded{[](const A&) {...}, ...}, v) does
// not compile when a case is left out.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace kelvane
