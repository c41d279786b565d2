// Path text rules that touch no file system.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// An absolute path standardized: repeated "/" collapse, "." goes, ".."
// removes the component before it (never past "/"), no trailing "/".
std::string standardizedPath(std::string_view absolute);

// The path with its last component removed: "/a/b" gives "/a", "/a" and
// "/" give "/".
std::string parentPath(std::string_view absolute);

}  // namespace kelvane
