#include "platform/tree_size.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// Adds what the regular files at or below the folder `folder` take. An
// entry that goes while it is looked at (a program's temporary file, a
// journal) takes nothing: the copy will not find it either.
void addBelow(const fs::path& folder, std::uint64_t& total) {
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  if (error) {
    if (error.value() == ENOENT || error.value() == ENOTDIR) return;
    throw errnoError(error.value(), "read", folder.string());
  }
  for (; it != end; it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      throw errnoError(errno, "lstat", path.string());
    }
    if (S_ISDIR(status.st_mode)) {
      addBelow(path, total);
    } else if (S_ISREG(status.st_mode)) {
      const auto size = static_cast<std::uint64_t>(status.st_size);
      total += (size + kTmpfsPageBytes - 1) / kTmpfsPageBytes * kTmpfsPageBytes;
    }
  }
  if (error && error.value() != ENOENT) throw errnoError(error.value(), "read", folder.string());
}

}  // namespace

std::uint64_t tmpfsBytesFor(const fs::path& root) {
  std::uint64_t total = 0;
  struct stat status {};
  if (::lstat(root.c_str(), &status) != 0) throw errnoError(errno, "lstat", root.string());
  if (S_ISREG(status.st_mode)) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return (size + kTmpfsPageBytes - 1) / kTmpfsPageBytes * kTmpfsPageBytes;
  }
  if (S_ISDIR(status.st_mode)) addBelow(root, total);
  return total;
}

}  // namespace kelvane
