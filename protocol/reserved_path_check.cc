/*
 * Decides from the text alone whether a path falls in a sandbox tree, first under the given home,
 * then under a /Users/NAME found in the path.
 */
#include "protocol/reserved_path_check.h"

#include <string>

#include "platform/path_text.h"
#include "platform/user_folders.h"

namespace kelvane::ReservedPathCheck {
namespace {

constexpr std::string_view kTrees[] = {"/Library/Containers/", "/Library/Group Containers/"};

// Non-empty pieces of `text` split at "/".
int countPieces(std::string_view text, std::string_view& first) {
  int count = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (count == 0) first = text.substr(start, end - start);
      ++count;
    }
    start = end + 1;
  }
  return count;
}

}  // namespace

bool isReserved(std::string_view path) {
  return isReserved(path, userfolders::homeDirectory().value_or(""));
}

bool isReserved(std::string_view path, std::string_view home) {
  const std::string p = normalizedPath(path);
  for (std::string_view tree : kTrees) {
    const std::string raw = std::string(home) + std::string(tree);
    // The prefix keeps its final slash, so a sibling such as "Containers2" does not match. The
    // tree's own folder has lost that slash in p and needs the equality test.
    if (p == normalizedPath(raw) || p.starts_with(raw)) return true;
  }
  const auto users = p.find("/Users/");
  if (users == std::string::npos) return false;
  const std::string_view rest = std::string_view(p).substr(users);
  for (std::string_view marker : kTrees) {
    const auto at = rest.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view first;
    // Two pieces mean "Users" and one name: "/Users/ann" counts, while "/Users/ann/x" gives three
    // and "/Users" alone gives one.
    if (countPieces(rest.substr(0, at), first) == 2 && first == "Users") return true;
  }
  return false;
}

}  // namespace kelvane::ReservedPathCheck
