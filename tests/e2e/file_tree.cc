/*
 * Describes each entry below a folder in one line of text, keyed by its relative path, so that two
 * states of a tree can be compared as maps and their differences read in a test's failure message.
 */
#include "tests/e2e/file_tree.h"

#include <sys/stat.h>

#include <cstdio>

#include "tests/support/test_support.h"

namespace kelvane::e2e {

namespace fs = std::filesystem;

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    // Asked first because is_directory() follows links: a link to a folder would otherwise be
    // listed as a folder, without its target.
    if (e.is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      entries[name] = "folder";
    } else {
      std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
      // The unsigned char keeps bytes from 0x80 up from being sign-extended into the hash's high
      // bits.
      for (unsigned char c : testing::readTextFile(e.path())) hash = (hash ^ c) * 1099511628211ull;
      entries[name] = std::to_string(fs::file_size(e.path())) + " bytes, " + std::to_string(hash);
    }
    struct stat status {};
    // lstat, so that a link is listed with its own owner, not its target's.
    if (::lstat(e.path().c_str(), &status) == 0) {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      if (!S_ISLNK(status.st_mode)) entries[name] += std::string(", mode ") + mode;
      entries[name] +=
          ", owner " + std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid);
    }
  }
  return entries;
}

std::string differences(const std::map<std::string, std::string>& actual,
                        const std::map<std::string, std::string>& expected, bool extraAllowed) {
  std::string out;
  for (const auto& [name, what] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      out += "missing " + name + "\n";
    } else if (it->second != what) {
      out += name + ": " + it->second + " instead of " + what + "\n";
    }
  }
  for (const auto& [name, what] : actual) {
    // Changed entries were reported above; only names that `expected` lacks are left.
    if (!extraAllowed && !expected.count(name)) out += "extra " + name + " (" + what + ")\n";
  }
  return out;
}

}  // namespace kelvane::e2e
