// Mount points macOS keeps for app sandboxes, refused by both programs.
#pragma once

#include <string_view>

namespace kelvane::ReservedPathCheck {

// True when `path` is, or lies inside, <home>/Library/Containers/ or
// <home>/Library/Group Containers/ of the running process's home, or inside
// /Users/NAME/Library/Containers/ or /Users/NAME/Library/Group Containers/
// for any single NAME, wherever "/Users/" begins. Literal, case-sensitive.
bool isReserved(std::string_view path);

// The same with an explicit home folder.
bool isReserved(std::string_view path, std::string_view home);

}  // namespace kelvane::ReservedPathCheck
