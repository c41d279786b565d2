/*
 * Checks two path functions that work on the text alone, so the paths need not exist.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kelvane {
namespace {

// A .. at the root stays at the root. Trailing slashes do not count as a component, so the parent
// of a/ is . and not a.
TEST(PathText, StandardizedAndParentPaths) {
  const std::pair<std::string, std::string> standardized[] = {
      {"/", "/"},         {"//a///b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../../a", "/a"}, {"/a/..", "/"},
  };
  for (const auto& [path, expected] : standardized) {
    EXPECT_EQ(standardizedPath(path), expected) << path;
  }
  const std::pair<std::string, std::string> parents[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"}, {"/", "/"},
      {"a/b", "a"},   {"a", "."},      {"a/", "."},
  };
  for (const auto& [path, expected] : parents) EXPECT_EQ(parentPath(path), expected) << path;
}

}  // namespace
}  // namespace kelvane
