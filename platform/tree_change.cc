/*
 * Walks a folder tree through open descriptors and compares the ctimes of its entries with a given
 * moment. Both public functions open the root with openTreeRoot, look at the root itself, then
 * hand the raw descriptor to a recursive walk that closes it. changedBelow stops at the first
 * change and takes doubt for change; listChangesBelow gathers paths and gives up only when
 * something cannot be examined. Each level keeps its listing open while the one below is walked,
 * so a deep tree holds a descriptor per level.
 */
#include "platform/tree_change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system_error.h"
#include "platform/tree_copy.h"

namespace kelvane {
using std::chrono::system_clock;

system_clock::time_point ctimeOf(const struct stat& status) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(status.st_ctim.tv_sec) +
      std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
}

namespace {

// `folder` is an open descriptor of a folder on `device`; it is closed here.
bool changedBelow(int folder, dev_t device, system_clock::time_point since) {
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return true;
  }
  bool changed = false;
  while (!changed) {
    // readdir gives null both at the end and on failure; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      changed = errno != 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat status {};
    // An entry listed but gone by now is itself a change, so any failure counts as one. The
    // comparison includes the moment itself: with `since` at 10 s, a ctime of exactly 10 s is a
    // change.
    if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        ctimeOf(status) >= since) {
      changed = true;
    } else if (S_ISDIR(status.st_mode) && status.st_dev != device) {
      changed = true;  // a mount inside, whose changes this walk cannot see
    } else if (S_ISDIR(status.st_mode)) {
      // A folder swapped for a link since the look fails to open here, and so counts as changed.
      const int child = ::openat(::dirfd(listing), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      changed = child < 0 || changedBelow(child, device, since);
    }
  }
  ::closedir(listing);
  return changed;
}

// Adds the changed entries below the open folder `folder` (closed here),
// whose path relative to the root is `prefix`. False when something could
// not be examined.
bool listChangesBelow(int folder, const std::string& prefix, system_clock::time_point since,
                      std::vector<std::string>& changes) {
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return false;
  }
  bool examined = true;
  while (examined) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      examined = errno == 0;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // At the root the prefix is empty, so "a" stays "a" without a leading slash, and "b" inside it
    // becomes "a/b".
    const std::string path = prefix.empty() ? entry->d_name : prefix + "/" + entry->d_name;
    struct stat status {};
    if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since it was listed: its folder's ctime tells of that.
      examined = errno == ENOENT;
      continue;
    }
    if (ctimeOf(status) >= since) changes.push_back(path);
    if (S_ISDIR(status.st_mode)) {
      const int child = ::openat(::dirfd(listing), entry->d_name,
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        examined = errno == ENOENT;
        continue;
      }
      // A false from below ends this loop too, and so on at each level up to the root.
      examined = listChangesBelow(child, path, since, changes);
    }
  }
  ::closedir(listing);
  return examined;
}

}  // namespace

std::optional<std::vector<std::string>> changedEntriesSince(const std::filesystem::path& root,
                                                            system_clock::time_point since) {
  int folder = -1;
  try {
    // Released because the walk owns the descriptor once called; a return before that has to close
    // it by hand.
    folder = openTreeRoot(root).release();
  } catch (const SystemError&) {
    return std::nullopt;
  }
  std::vector<std::string> changes;
  struct stat status {};
  if (::fstat(folder, &status) != 0) {
    ::close(folder);
    return std::nullopt;
  }
  if (ctimeOf(status) >= since) changes.push_back("");
  if (!listChangesBelow(folder, "", since, changes)) return std::nullopt;
  return changes;
}

bool treeChangedSince(const std::filesystem::path& root, system_clock::time_point since) {
  int folder = -1;
  try {
    folder = openTreeRoot(root).release();
  } catch (const SystemError&) {
    return true;
  }
  struct stat status {};
  if (::fstat(folder, &status) != 0 || ctimeOf(status) >= since) {
    ::close(folder);
    return true;
  }
  return changedBelow(folder, status.st_dev, since);
}

}  // namespace kelvane
