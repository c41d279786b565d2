#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesIn(int folder, const fs::path& shown) {
  DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) throw errnoError(errno, "opendir", shown.string());
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) throw errnoError(error, "readdir", shown.string());
  return names;
}

// Removes `name` in the open folder `at`, a folder's content first.
void removeIn(int at, const std::string& name, const fs::path& shown) {
  UniqueFd folder(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) {
    for (const std::string& inner : namesIn(folder.get(), shown)) {
      removeIn(folder.get(), inner, shown / inner);
    }
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw errnoError(errno, "rmdir", shown.string());
    }
    return;
  }
  // Not a folder (a file, or a link, which O_NOFOLLOW does not go through),
  // or gone.
  if (errno == ENOENT) return;
  if (errno != ENOTDIR && errno != ELOOP) throw errnoError(errno, "open", shown.string());
  if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw errnoError(errno, "unlink", shown.string());
  }
}

}  // namespace

void removeTreeAt(int folder, const std::string& name, const fs::path& shown) {
  removeIn(folder, name, shown);
}

void removeTree(const fs::path& path) {
  const fs::path parent = path.parent_path();
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  UniqueFd at(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how)));
  if (!at) {
    if (errno == ENOENT) return;
    throw errnoError(errno, "open", parent.string());
  }
  removeIn(at.get(), path.filename().string(), path);
}

}  // namespace kelvane
