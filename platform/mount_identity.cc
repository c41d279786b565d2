#include "platform/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/mount_table.h"
#include "platform/system_error.h"

namespace kelvane {

namespace {

// Linux 6.8's flag, which older headers lack.
constexpr unsigned kStatxUniqueMountID = 0x00004000U;

}  // namespace

std::optional<MountIdentity> mountRootIdentity(const std::filesystem::path& path,
                                               bool preferUnique) {
  struct statx info {};
  const unsigned mountID = preferUnique ? STATX_MNT_ID | kStatxUniqueMountID : STATX_MNT_ID;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_BASIC_STATS | mountID, &info) != 0 ||
      !(info.stx_mask & (STATX_MNT_ID | kStatxUniqueMountID)) ||
      !(info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      !(info.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return std::nullopt;
  }
  return MountIdentity{info.stx_mnt_id, (info.stx_mask & kStatxUniqueMountID) != 0,
                       makedev(info.stx_dev_major, info.stx_dev_minor)};
}

MountIdentity mountIdentityOf(int fd, const std::string& path) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID | kStatxUniqueMountID,
              &info) != 0) {
    throw errnoError(errno, "statx", path);
  }
  if (!(info.stx_mask & (STATX_MNT_ID | kStatxUniqueMountID))) {
    throw errnoError(ENOSYS, "statx", path);
  }
  return MountIdentity{info.stx_mnt_id, (info.stx_mask & kStatxUniqueMountID) != 0,
                       makedev(info.stx_dev_major, info.stx_dev_minor)};
}

std::optional<std::string> whereIsMount(const MountIdentity& identity,
                                        const std::string& fileSystemType,
                                        const std::string& source, unsigned owner) {
  try {
    for (const MountEntry& entry : readMountTable()) {
      // tmpfs leaves out "uid=" when it is root's.
      const std::string uid = optionValue(entry.superOptions, "uid");
      if (entry.fileSystemType != fileSystemType || entry.source != source || entry.root != "/" ||
          (uid.empty() ? owner != 0 : uid != std::to_string(owner)) ||
          (!identity.unique && entry.id != identity.mountID)) {
        continue;
      }
      // A record of the number mountinfo shows is compared with that number.
      if (mountRootIdentity(entry.mountPoint, identity.unique) == identity) {
        return entry.mountPoint;
      }
    }
  } catch (const SystemError&) {
  }
  return std::nullopt;
}

}  // namespace kelvane
