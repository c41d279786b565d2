// The JSON text form of every file and report the system writes.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kelvane {

// Pretty-printed with two-space indentation, object keys sorted by name at
// every level (nlohmann::json keeps them in a std::map), and "/" inside
// strings written as "\/". No line feed at the end. Throws
// nlohmann::json::type_error for strings that are not valid UTF-8.
std::string toJSONText(const nlohmann::json& value);

}  // namespace kelvane
