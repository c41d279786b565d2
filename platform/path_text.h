// Path text rules that touch no file system.
#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// An absolute path standardized: repeated "/" collapse, "." goes, ".."
// removes the component before it (never past "/"), no trailing "/".
std::string standardizedPath(std::string_view absolute);

// The path with its last component (and trailing "/") removed: "/a/b" and
// "/a/b/" give "/a", "/a" and "/" give "/", "a/b" gives "a", and a bare
// name gives ".".
std::string parentPath(std::string_view path);

}  // namespace kelvane
