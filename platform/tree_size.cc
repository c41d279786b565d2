#include "platform/tree_size.h"

#include <sys/stat.h>

#include "platform/system_error.h"

namespace kelvane {

namespace fs = std::filesystem;

std::uint64_t tmpfsBytesFor(const fs::path& root) {
  std::uint64_t total = 0;
  const auto add = [&](const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw errnoError(errno, "lstat", path.string());
    if (!S_ISREG(status.st_mode)) return;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    total += (size + kTmpfsPageBytes - 1) / kTmpfsPageBytes * kTmpfsPageBytes;
  };
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; it != end; it.increment(error)) {
    if (error) break;
    add(it->path());
  }
  if (error) throw errnoError(error.value(), "read", root.string());
  return total;
}

}  // namespace kelvane
