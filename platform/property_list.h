// Property lists (the -plist output of hdiutil and diskutil), read with
// libplist into the JSON tree the rest of the code works with:
// dictionaries become objects, arrays arrays, strings strings, integers,
// reals and booleans numbers and booleans; data and dates become null.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

namespace kelvane {

// nullopt when the text is not a property list (XML or binary).
std::optional<nlohmann::json> parsePropertyList(std::string_view text);

}  // namespace kelvane
