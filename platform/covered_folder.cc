#include "platform/covered_folder.h"

#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kelvane {
namespace {

UniqueFd openTree(int dirFd, const std::string& name, unsigned flags, const std::string& path) {
  const long fd = ::syscall(SYS_open_tree, dirFd, name.c_str(),
                            flags | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_NO_AUTOMOUNT);
  if (fd < 0) throw errnoError(errno, "open_tree", path);
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace

UniqueFd openCoveredFolder(int mountRootFd, std::uint64_t parentMountId, const std::string& name,
                           const std::string& path) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw errnoError(EINVAL, "open_tree", path);
  }
  // ".." of a mount's root climbs to its mount point's parent, on the mount
  // beneath (and further when the mount point is a mount root too).
  UniqueFd parent(::openat(mountRootFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) throw errnoError(errno, "openat", path);
  struct statx info {};
  if (::statx(parent.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0) {
    throw errnoError(errno, "statx", path);
  }
  if (!(info.stx_mask & STATX_MNT_ID)) throw errnoError(ENOSYS, "statx", path);
  if (info.stx_mnt_id != parentMountId) throw errnoError(EXDEV, "open_tree", path);
  // Without AT_RECURSIVE the copy has no mounts inside, the RAM disk among
  // them: `name` in it is the folder beneath.
  const UniqueFd parentCopy = openTree(parent.get(), "", AT_EMPTY_PATH, path);
  UniqueFd folder = openTree(parentCopy.get(), name, AT_SYMLINK_NOFOLLOW, path);
  // A copy of a shared mount joins its peer group: what is mounted inside
  // the copy would appear beneath the RAM disk and in every peer namespace.
  mount_attr attributes{};
  attributes.propagation = MS_PRIVATE;
  if (::syscall(SYS_mount_setattr, folder.get(), "", AT_EMPTY_PATH, &attributes,
                sizeof attributes) != 0) {
    throw errnoError(errno, "mount_setattr", path);
  }
  return folder;
}

void attachMount(int mountFd, int targetFd, const std::string& path) {
  if (::syscall(SYS_move_mount, mountFd, "", targetFd, "",
                MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    throw errnoError(errno, "move_mount", path);
  }
}

}  // namespace kelvane
