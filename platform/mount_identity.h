// What identifies a mount to its owner wherever it is: the mount's number
// in the mount table and the device of its file system, which a rename of
// the folder it covers (or of any folder above) does not change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_table.h"

namespace kelvane {

struct MountIdentity {
  // The kernel's number for the mount: where it has them (Linux 6.8 and
  // later), the unique one that no later mount of the boot gets again;
  // else the one /proc/self/mountinfo shows, which a later mount may reuse
  // once this one is gone.
  std::uint64_t mountID = 0;
  bool unique = false;
  std::uint64_t device = 0;  // st_dev of the file system mounted there
  bool operator==(const MountIdentity&) const = default;
};

// The identity of the mount whose root is at `path` (no link followed),
// with the unique mount id where the kernel has it, unless `preferUnique`
// is false; nullopt when `path` is no mount's root or cannot be examined.
std::optional<MountIdentity> mountRootIdentity(const std::filesystem::path& path,
                                               bool preferUnique = true);

// The identity of the mount that `fd` lies on (its root or any file in it),
// with the unique mount id where the kernel has it. Throws SystemError.
MountIdentity mountIdentityOf(int fd, const std::string& path);

// What the kernel says of a mount now, asked by its unique id: whether it
// is still a mount of this namespace and its number in the mount table.
// The table itself is not enough: a mount whose mount point was renamed out
// of the reach of its parent mount's root (a bind of part of a file system)
// is still mounted, but /proc/self/mountinfo leaves it out.
struct MountNow {
  bool mounted = false;
  std::uint64_t tableID = 0;  // when mounted
};

// nullopt when the kernel cannot tell: `identity` has no unique id, or
// there is no statmount (before Linux 6.8).
std::optional<MountNow> mountNow(const MountIdentity& identity);

// What the kernel lists of this namespace's mounts by id (Linux 6.8 and
// later), also those /proc/self/mountinfo leaves out. nullopt where it
// cannot list them (no listmount, or `identity` without a unique id).
//
// The table numbers of the mounts directly inside the mount `identity`:
// each mount whose parent it is, wherever a rename has moved the folder
// that mount lies on.
std::optional<std::vector<std::uint64_t>> mountsInside(const MountIdentity& identity);

// The unique ids of every mount below this process's root, at any depth.
std::optional<std::vector<std::uint64_t>> allMountIDs();

// Of the mounts `ids` (allMountIDs, asked before `table` was read), those
// still mounted that `table` (this namespace's mount table) leaves out:
// each one's table number, the device of its file system and that of the
// mount it lies on. Asked in that order, a mount hidden when the table was
// read is among them, whatever renames did since; one made after the ids
// were asked is not.
struct UnlistedMount {
  std::uint64_t tableID = 0;
  std::uint64_t device = 0;
  std::uint64_t parentDevice = 0;
};
std::vector<UnlistedMount> mountsMissingFrom(const std::vector<std::uint64_t>& ids,
                                             const std::vector<MountEntry>& table);

// Where the mount `identity` is now, among this namespace's mounts of a
// file system of `fileSystemType` with `source` whose options give `owner`
// as "uid=": the mount point whose root has that identity; nullopt when
// none has.
std::optional<std::string> whereIsMount(const MountIdentity& identity,
                                        const std::string& fileSystemType,
                                        const std::string& source, unsigned owner);

// Whether `fd` is open on the root of a mount that is, whole (no bind of a
// part), a mount of a file system of `fileSystemType` with `source` whose
// options give `owner` as "uid=", as whereIsMount looks for: the RAM disk
// the helper made for that user, not another user's, nor anything else
// mounted there. False also when it cannot be told. Never fails.
bool isWholeMountOf(int fd, const std::string& fileSystemType, const std::string& source,
                    unsigned owner);

}  // namespace kelvane
