// A 128-bit UUID and its canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Parses the canonical 36-character form, 8-4-4-4-12 hexadecimal digits
  // with hyphens, in either letter case. Anything else gives nullopt.
  static std::optional<Uuid> parse(std::string_view text);

  // A new random (version 4) UUID.
  static Uuid random();

  // The canonical form in upper case.
  std::string text() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kelvane
