/*
 * Splits a path into components and judges it mainly by the first, so "//etc/" and "/etc" get the
 * same answer. Whole trees are refused first, then folders refused only by themselves, then the
 * exceptions under /run.
 */
#include "protocol/system_tree_check.h"

#include <vector>

namespace kelvane::SystemTreeCheck {
namespace {

// The parts are views into path, so its text must outlive them.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Trees whose every folder is the system's (their first component).
constexpr std::string_view kSystemTrees[] = {"proc", "sys", "dev", "boot",
                                             "etc",  "usr", "bin", "sbin"};
// Folders that are the system's themselves while what lies below them may
// be anyone's (/var/cache, /home/alice, /root/scratch).
constexpr std::string_view kSystemFolders[] = {"var", "home", "root"};

}  // namespace

bool isSystemTree(std::string_view path, uid_t uid, std::string_view userName) {
  const auto parts = componentsOf(path);
  if (parts.empty()) return true;  // "/"
  const std::string_view top = parts[0];
  for (std::string_view tree : kSystemTrees) {
    if (top == tree) return true;
  }
  // A prefix test, so lib64 and any other name beginning with "lib" is refused.
  if (top.starts_with("lib")) return true;
  if (parts.size() == 1) {
    for (std::string_view folder : kSystemFolders) {
      if (top == folder) return true;
    }
  }
  // Reading parts[1] is in bounds because a lone "var" has already returned above.
  if (top == "var" && parts[1] == "lib") return true;
  if (top == "run") {
    // More than three parts means strictly inside: for uid 1000, /run/user/1000 is refused and
    // /run/user/1000/disk allowed.
    const bool ownRuntime =
        parts.size() > 3 && parts[1] == "user" && parts[2] == std::to_string(uid);
    const bool ownMedia =
        parts.size() > 3 && parts[1] == "media" && !userName.empty() && parts[2] == userName;
    return !ownRuntime && !ownMedia;
  }
  return false;
}

std::string message(std::string_view path) {
  return "Cannot mount RAM disk at " + std::string(path) +
         ". This location is a system folder and cannot be used as a mount point.";
}

}  // namespace kelvane::SystemTreeCheck
