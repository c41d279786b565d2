#include "platform/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/mount_table.h"
#include "platform/system_error.h"

namespace kelvane {

std::optional<MountIdentity> mountRootIdentity(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_BASIC_STATS | STATX_MNT_ID, &info) != 0 ||
      !(info.stx_mask & STATX_MNT_ID) || !(info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      !(info.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return std::nullopt;
  }
  return MountIdentity{info.stx_mnt_id, makedev(info.stx_dev_major, info.stx_dev_minor)};
}

std::optional<std::string> whereIsMount(const MountIdentity& identity,
                                        const std::string& fileSystemType,
                                        const std::string& source) {
  try {
    for (const MountEntry& entry : readMountTable()) {
      if (entry.id != identity.mountID || entry.fileSystemType != fileSystemType ||
          entry.source != source || entry.root != "/") {
        continue;
      }
      if (mountRootIdentity(entry.mountPoint) != identity) return std::nullopt;
      return entry.mountPoint;
    }
  } catch (const SystemError&) {
  }
  return std::nullopt;
}

}  // namespace kelvane
