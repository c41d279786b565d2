/*
 * Detects a mount by comparing a path's device and inode with its parent's, and tells through an
 * open descriptor whether the mount is the caller's own.
 */
#include "core/system/mount_point_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "platform/file_status.h"
#include "platform/mount_identity.h"
#include "platform/mount_system.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"

namespace kelvane::MountPointProbe {

bool isMountPoint(const std::string& path) {
  std::string self = path;
  // A trailing slash would make lstat follow a final symbolic link.
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  const auto own = filestatus::identityWithoutLinks(self);
  if (!own) return false;
  const auto parent = filestatus::identityWithoutLinks(parentPath(self));
  if (!parent) return false;
  if (own->device != parent->device) return true;
  // On one device, only the root passes: parentPath("/") gives "/", so both inodes match.
  return own->inode == parent->inode;
}

bool isOwnRAMDisk(const std::string& path) {
  // O_PATH needs no read permission on the folder; the check then uses this descriptor instead of
  // resolving the path again.
  const UniqueFd at(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return at && isWholeMountOf(at.get(), "tmpfs", kHelperMountSource, ::geteuid());
}

}  // namespace kelvane::MountPointProbe
