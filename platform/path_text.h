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

// Removes trailing "/" one at a time while at least two characters remain:
// "/a/b///" gives "/a/b", "//" gives "/", "/" and "" stay as they are.
// Nothing else changes: a relative path stays relative.
std::string normalizedPath(std::string_view path);

// The last component of a path, read as a file path: "/a/b" and "/a/b/"
// give "b", "/" gives "/".
std::string lastPathComponent(std::string_view path);

// The path with one "/" at its end, as rclone is given folders.
std::string withTrailingSlash(std::string_view path);

}  // namespace kelvane
