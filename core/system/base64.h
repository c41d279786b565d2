// Standard Base64 (RFC 4648 alphabet, with "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::base64 {

std::string encode(std::string_view bytes);

// nullopt for text that is not padded standard Base64.
std::optional<std::string> decode(std::string_view text);

}  // namespace kelvane::base64
