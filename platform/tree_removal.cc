#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mount_identity.h"
#include "platform/system_error.h"
#include "platform/tree_modes.h"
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

// Removes `name` in the open folder `at` (on mount `mount`), a folder's
// content first. A folder of the caller's that an earlier copy made
// read-only for its owner is opened up first; one on another mount (a
// RAM disk moved into the tree) is no part of it, and stops the removal.
void removeIn(int at, const std::string& name, const fs::path& shown, std::uint64_t mount) {
  const UniqueFd entry(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!entry || ::fstat(entry.get(), &status) != 0) {
    if (errno == ENOENT) return;
    throw errnoError(errno, "open", shown.string());
  }
  if (S_ISDIR(status.st_mode)) {
    if (mountIdentityOf(entry.get(), shown.string()).mountID != mount) {
      throw errnoError(EBUSY, "remove", shown.string());
    }
    if (::geteuid() != 0 && status.st_uid == ::geteuid() && (status.st_mode & S_IRWXU) != S_IRWXU) {
      changeMode(entry, (status.st_mode & 07777) | S_IRWXU, shown);
    }
    const UniqueFd folder(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throw errnoError(errno, "open", shown.string());
    for (const std::string& inner : namesIn(folder.get(), shown)) {
      removeIn(folder.get(), inner, shown / inner, mount);
    }
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw errnoError(errno, "rmdir", shown.string());
    }
    return;
  }
  // A file, or a link, which is removed itself.
  if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw errnoError(errno, "unlink", shown.string());
  }
}

}  // namespace

void removeTreeAt(int folder, const std::string& name, const fs::path& shown) {
  removeIn(folder, name, shown, mountIdentityOf(folder, shown.string()).mountID);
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
  removeTreeAt(at.get(), path.filename().string(), path);
}

}  // namespace kelvane
