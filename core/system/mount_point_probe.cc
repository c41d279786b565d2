#include "core/system/mount_point_probe.h"

#include <string_view>

#include "platform/file_status.h"
#include "platform/path_text.h"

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
  return own->inode == parent->inode;
}

}  // namespace kelvane::MountPointProbe
