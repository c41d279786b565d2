#include "platform/folder_views.h"

#include <fcntl.h>
#include <sys/mount.h>

#include <linux/mount.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/system_error.h"

namespace kelvane {

namespace fs = std::filesystem;

bool onlyControlledBy(const fs::path& path, uid_t uid) {
  if (!path.is_absolute()) return false;
  fs::path at;
  struct stat above {};
  bool haveAbove = false;
  for (const fs::path& part : path) {
    if (part.empty()) continue;  // a final "/"
    at /= part;
    struct stat here {};
    // Absent: made, if at all, by root in the folder above.
    if (::lstat(at.c_str(), &here) != 0) return errno == ENOENT && haveAbove;
    if (!S_ISDIR(here.st_mode) || (here.st_uid != 0 && here.st_uid != uid)) return false;
    // Others may rename it in the folder above (in a sticky one, only the
    // entry's owner, root or uid here, and the folder's may).
    if (haveAbove && (above.st_mode & (S_IWGRP | S_IWOTH)) && !(above.st_mode & S_ISVTX)) {
      return false;
    }
    if (::lgetxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) > 0) return false;
    above = here;
    haveAbove = true;
  }
  // Others may put links in the folder itself.
  return haveAbove && !(above.st_mode & (S_IWGRP | S_IWOTH));
}

bool othersMayReach(const fs::path& path) {
  fs::path at;
  for (const fs::path& part : path) {
    at /= part;
    struct stat here {};
    if (::lstat(at.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return true;
    if (here.st_uid == 0 && (here.st_mode & (S_IXGRP | S_IXOTH)) == 0 &&
        ::lgetxattr(at.c_str(), "system.posix_acl_access", nullptr, 0) <= 0) {
      return false;
    }
  }
  return true;
}

FolderViews::FolderViews(const std::vector<std::string>& paths, const std::optional<fs::path>& home,
                         const std::vector<int>& opened)
    : user_(::geteuid()) {
  try {
    addViews(paths, home, opened);
  } catch (...) {
    removeFolders();  // the destructor does not run for an object never made
    throw;
  }
}

namespace {

// A folder of `user`'s alone at `path`, made when missing: mode 0700, no
// link.
bool ownFolder(const fs::path& path, uid_t user) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user &&
         (status.st_mode & 077) == 0;
}

}  // namespace

void FolderViews::addViews(const std::vector<std::string>& paths,
                           const std::optional<fs::path>& home, const std::vector<int>& opened) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (onlyControlledBy(path, user_)) {
      paths_.push_back(path);
      viewOf_.push_back(-1);
      continue;
    }
    UniqueFd folder;
    if (i < opened.size() && opened[i] >= 0) {
      folder = UniqueFd(::fcntl(opened[i], F_DUPFD_CLOEXEC, 0));
    } else {
      open_how how{};
      how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      folder = UniqueFd(
          static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    }
    if (!folder) throw errnoError(errno, "open", path);
    SpawnOptions::FolderView view;
    if (user_ == 0) {
      // A copy of the mount, of that folder alone, that follows no link; it
      // can be attached in another namespace, and ends with its descriptor.
      UniqueFd copy(static_cast<int>(::syscall(
          SYS_open_tree, folder.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH)));
      if (!copy) throw errnoError(errno, "open_tree", path);
      mount_attr noLinks{};
      noLinks.attr_set = MOUNT_ATTR_NOSYMFOLLOW;
      if (::syscall(SYS_mount_setattr, copy.get(), "", AT_EMPTY_PATH, &noLinks, sizeof noLinks) !=
          0) {
        throw errnoError(errno, "mount_setattr", path);
      }
      folder = std::move(copy);
      view.mount = folder.get();
    } else {
      // Only the tool's own namespace may copy the mount: it looks the path
      // up again there, and takes it only if it is this very folder.
      struct stat opened {};
      if (::fstat(folder.get(), &opened) != 0) throw errnoError(errno, "stat", path);
      view.path = path;
      view.device = opened.st_dev;
      view.inode = opened.st_ino;
    }
    if (top_.empty() && home && onlyControlledBy(*home, user_) &&
        ownFolder(*home / "views", user_)) {
      top_ = *home / "views";
    }
    if (top_.empty()) {
      // In /tmp, sticky: nobody but its owner and root may rename or change
      // a 0700 folder there.
      char name[] = "/tmp/kelvane-views-XXXXXX";
      if (::mkdtemp(name) == nullptr) throw errnoError(errno, "mkdtemp", name);
      top_ = name;
      madeTop_ = true;
    }
    // Each run's mounts are in its tool's namespace alone: the same folders
    // serve any number of runs at once.
    const fs::path at = top_ / std::to_string(views_.size());
    if (!ownFolder(at, user_)) throw errnoError(errno ? errno : EPERM, "mkdir", at.string());
    view.at = at.string();
    views_.push_back(std::move(view));
    viewOf_.push_back(static_cast<int>(folders_.size()));
    folders_.push_back(std::move(folder));
    paths_.push_back(at.string() + (path.ends_with('/') ? "/" : ""));
  }
}

FolderViews::~FolderViews() { removeFolders(); }

bool FolderViews::shows(std::size_t i, int fd) const {
  if (viewOf_.at(i) < 0) return true;
  struct stat viewed {
  }, open{};
  return ::fstat(folders_[static_cast<std::size_t>(viewOf_[i])].get(), &viewed) == 0 &&
         ::fstat(fd, &open) == 0 && viewed.st_dev == open.st_dev && viewed.st_ino == open.st_ino;
}

void FolderViews::removeFolders() {
  if (!madeTop_) return;
  for (const auto& view : views_) ::rmdir(view.at.c_str());
  ::rmdir(top_.c_str());
}

}  // namespace kelvane
