/*
 * Identifies mounts by kernel number and device, and finds them again after renames. Two numbers
 * for the same mount run through the code: the unique id, which statmount and listmount take, and
 * the table number, which mountinfo shows; a statmount answer leads from the first to the second.
 * Identities themselves come from statx. With only a table number at hand, mountsInside and
 * mountNow give nullopt, while whereIsMount compares table entries instead. Nothing is cached, so
 * an answer holds for the moment of its call.
 */
#include "platform/mount_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "platform/mount_table.h"
#include "platform/system_error.h"

namespace kelvane {

namespace {

// Linux 6.8's flag, which older headers lack.
constexpr unsigned kStatxUniqueMountID = 0x00004000U;

// Linux 6.8's statmount, which older headers lack: the call's number (the
// same on every architecture), its request and the start of its answer.
constexpr long kStatmountCall = 457;
constexpr std::uint64_t kStatmountSuperblock = 0x1, kStatmountMount = 0x2;
// The kernel reads this layout as it stands: size tells it which form of the request it gets, here
// 4 + 4 + 8 + 8 = 24 bytes.
struct MountIdRequest {
  std::uint32_t size = sizeof(MountIdRequest);
  std::uint32_t spare = 0;
  std::uint64_t mountID = 0;
  std::uint64_t parameters = 0;
};
// Order and widths must match what the kernel writes. The mask tells which groups of fields were
// filled in; the others stay zero. The spare words bring the whole to 512 bytes.
struct StatmountAnswer {
  std::uint32_t size, mountOptions;
  std::uint64_t mask;
  std::uint32_t deviceMajor, deviceMinor;
  std::uint64_t magic;
  std::uint32_t superblockFlags, fileSystemType;
  std::uint64_t mountID, parentID;
  std::uint32_t tableID, parentTableID;
  std::uint64_t attributes, propagation, peerGroup, master, propagateFrom;
  std::uint32_t root, point;
  std::uint64_t spare[50];
};

// Linux 6.8's listmount: its number, and the id that asks for every mount
// below this process's root.
constexpr long kListmountCall = 458;
constexpr std::uint64_t kListFromRoot = ~std::uint64_t{0};

// The unique ids listmount gives for `parent` (kListFromRoot: every mount
// below the root, at any depth; else those directly inside it); nullopt
// when the call fails.
std::optional<std::vector<std::uint64_t>> listMounts(std::uint64_t parent) {
  std::vector<std::uint64_t> ids;
  MountIdRequest request;
  request.mountID = parent;
  for (;;) {
    std::uint64_t batch[256];
    const long got = ::syscall(kListmountCall, &request, batch, std::size(batch), 0);
    if (got < 0) return std::nullopt;
    ids.insert(ids.end(), batch, batch + got);
    // A batch that is not full is the last. With 600 mounts the calls give 256, 256 and 88; with
    // exactly 256, a second call gives 0 and ends the loop.
    if (got < static_cast<long>(std::size(batch))) return ids;
    request.parameters = batch[got - 1];  // on after the last one
  }
}

std::optional<StatmountAnswer> statMount(std::uint64_t uniqueID) {
  MountIdRequest request;
  request.mountID = uniqueID;
  request.parameters = kStatmountSuperblock | kStatmountMount;
  StatmountAnswer answer{};
  if (::syscall(kStatmountCall, &request, &answer, sizeof answer, 0) != 0) return std::nullopt;
  // Callers use the device from the superblock group and the ids from the mount group, so an
  // answer without both is no answer.
  if (!(answer.mask & kStatmountSuperblock) || !(answer.mask & kStatmountMount)) {
    return std::nullopt;
  }
  return answer;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> mountsInside(const MountIdentity& identity) {
  // listmount takes unique ids alone; a table number passed to it would not name this mount.
  if (!identity.unique) return std::nullopt;
  const auto ids = listMounts(identity.mountID);
  if (!ids) return std::nullopt;
  std::vector<std::uint64_t> tableIDs;
  for (const std::uint64_t id : *ids) {
    // One that went meanwhile is no longer inside.
    if (const auto answer = statMount(id)) tableIDs.push_back(answer->tableID);
  }
  return tableIDs;
}

std::optional<std::vector<std::uint64_t>> allMountIDs() { return listMounts(kListFromRoot); }

std::vector<UnlistedMount> mountsMissingFrom(const std::vector<std::uint64_t>& ids,
                                             const std::vector<MountEntry>& table) {
  std::vector<UnlistedMount> missing;
  for (const std::uint64_t id : ids) {
    const auto answer = statMount(id);
    // The table holds the other kind of number, so the comparison needs tableID and not id. An id
    // without an answer is passed over like one that is listed.
    if (!answer || std::any_of(table.begin(), table.end(), [&](const MountEntry& entry) {
          return entry.id == answer->tableID;
        })) {
      continue;
    }
    UnlistedMount mount{answer->tableID, makedev(answer->deviceMajor, answer->deviceMinor), 0};
    // parentID is a unique id and can be asked about directly. If that fails, parentDevice stays 0
    // and the mount is still reported.
    if (const auto parent = statMount(answer->parentID)) {
      mount.parentDevice = makedev(parent->deviceMajor, parent->deviceMinor);
    }
    missing.push_back(mount);
  }
  return missing;
}

std::optional<MountNow> mountNow(const MountIdentity& identity) {
  if (!identity.unique) return std::nullopt;
  MountIdRequest request;
  request.mountID = identity.mountID;
  request.parameters = kStatmountSuperblock | kStatmountMount;
  StatmountAnswer answer{};
  if (::syscall(kStatmountCall, &request, &answer, sizeof answer, 0) != 0) {
    // Only ENOENT says that the mount is gone; any other error leaves the question open, which
    // callers must be able to tell apart.
    if (errno == ENOENT) return MountNow{};
    return std::nullopt;
  }
  const bool same = (answer.mask & kStatmountSuperblock) && (answer.mask & kStatmountMount) &&
                    makedev(answer.deviceMajor, answer.deviceMinor) == identity.device;
  return same ? MountNow{true, answer.tableID} : MountNow{};
}

std::optional<MountIdentity> mountRootIdentity(const std::filesystem::path& path,
                                               bool preferUnique) {
  struct statx info {};
  // The kernel reports in stx_mask which number it gave, and leaves out bits it does not know.
  // Asking for both thus yields the unique id where there is one and the table number elsewhere.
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
  // statx can succeed without giving a mount number, and stx_mnt_id would then be a meaningless 0.
  if (!(info.stx_mask & (STATX_MNT_ID | kStatxUniqueMountID))) {
    throw errnoError(ENOSYS, "statx", path);
  }
  return MountIdentity{info.stx_mnt_id, (info.stx_mask & kStatxUniqueMountID) != 0,
                       makedev(info.stx_dev_major, info.stx_dev_minor)};
}

namespace {

bool ownedAs(const MountEntry& entry, const std::string& fileSystemType, const std::string& source,
             unsigned owner) {
  // tmpfs leaves out "uid=" when it is root's.
  const std::string uid = optionValue(entry.superOptions, "uid");
  // A root other than "/" is a bind of a part. Owner 1000 needs "uid=1000"; a missing uid matches
  // owner 0 alone.
  return entry.fileSystemType == fileSystemType && entry.source == source && entry.root == "/" &&
         (uid.empty() ? owner == 0 : uid == std::to_string(owner));
}

}  // namespace

bool isWholeMountOf(int fd, const std::string& fileSystemType, const std::string& source,
                    unsigned owner) {
  // The number the mount table shows, to find the mount's line there.
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID,
              &info) != 0 ||
      !(info.stx_mask & STATX_MNT_ID) || !(info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
      !(info.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return false;
  }
  try {
    for (const MountEntry& entry : readMountTable()) {
      if (entry.id == info.stx_mnt_id) {
        // The table is read after statx, so the device is compared too, in case the number has
        // passed to another mount in between.
        return entry.device == makedev(info.stx_dev_major, info.stx_dev_minor) &&
               ownedAs(entry, fileSystemType, source, owner);
      }
    }
  } catch (const SystemError&) {
  }
  return false;
}

std::optional<std::string> whereIsMount(const MountIdentity& identity,
                                        const std::string& fileSystemType,
                                        const std::string& source, unsigned owner) {
  try {
    for (const MountEntry& entry : readMountTable()) {
      if (!ownedAs(entry, fileSystemType, source, owner) ||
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
