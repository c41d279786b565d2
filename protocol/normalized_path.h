// Path normalisation shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Removes trailing "/" one at a time while at least two characters remain:
// "/a/b///" gives "/a/b", "//" gives "/", "/" and "" stay as they are.
// Nothing else changes: a relative path stays relative.
std::string normalizedPath(std::string_view path);

}  // namespace kelvane
