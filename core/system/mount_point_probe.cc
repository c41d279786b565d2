#include "core/system/mount_point_probe.h"

#include <string_view>

#include "platform/file_status.h"

namespace kelvane::MountPointProbe {
namespace {

// The path with its last component removed: "/a/b" gives "/a", "/a" and "/"
// give "/", a bare name gives ".".
std::string parentPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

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
