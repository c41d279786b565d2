/*
 * Works on the characters of a path alone, so nothing here knows whether a component exists or is
 * a symbolic link. The functions share no state, and each returns a new string.
 */
#include "platform/path_text.h"

#include <vector>

namespace kelvane {

// Components are kept as a stack that ".." pops: "/a/./b//../c" holds a, then a and b, then a,
// then a and c, giving "/a/c". A relative input also comes out with a leading "/".
std::string standardizedPath(std::string_view absolute) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= absolute.size()) {
    std::size_t end = absolute.find('/', start);
    if (end == std::string_view::npos) end = absolute.size();
    std::string_view part = absolute.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Cutting at position 0 would give an empty string instead of the root.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string normalizedPath(std::string_view path) {
  while (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string withTrailingSlash(std::string_view path) {
  return path.ends_with('/') ? std::string(path) : std::string(path) + "/";
}

}  // namespace kelvane
