// The helper's own record of the RAM disks it mounted and of the folders
// beneath them it attached. A user can rename, exchange and move any folder
// they own, also from a user+mount namespace of their own, and the host's
// mounts follow the folders: no name, source or owner says which mount is
// a user's RAM disk. This record does. Every call that acts on a RAM disk
// acts only on a mount found here by its id, and what it attaches is the
// folder recorded here, checked by device and inode.
//
// On disk: one file per RAM disk in a root-owned folder (mode 0700) under
// the run directory, named "<mountID>.json" (the unique mount id where the
// kernel has one, else "<mountID>-<device>.json"), written whole:
//
//   {"mountID": 123, "unique": true, "device": 45, "tableID": 678,
//    "owner": 1000, "sizeBytes": 1048576, "mountPath": "/home/ana/RAM",
//    "covered": {"device": 2049, "inode": 131}   (null: not known)
//    "attachment": {"mountID": 130, "unique": true, "device": 2049,
//                   "path": "/run/kelvane/covered/1000/123"}  (or null)}
//
// "tableID" is the mount's number in /proc/self/mountinfo; "device" its
// file system's. The run directory is a tmpfs: a boot starts with none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_identity.h"
#include "platform/mount_table.h"

namespace kelvane::helper {

struct LedgerEntry {
  MountIdentity mount;        // the RAM disk's mount
  std::uint64_t tableID = 0;  // its number in the mount table
  uid_t owner = 0;
  std::uint64_t sizeBytes = 0;
  std::string mountPath;  // where it was mounted; it may have moved since
  struct Folder {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const Folder&) const = default;
  };
  std::optional<Folder> covered;  // nullopt: a mount adopted from an earlier helper
  struct Attachment {
    MountIdentity mount;
    std::string path;
    bool operator==(const Attachment&) const = default;
  };
  std::optional<Attachment> attachment;
  bool operator==(const LedgerEntry&) const = default;
};

class MountLedger {
 public:
  // The record in `directory`, made (mode 0700) when missing. Throws
  // SystemError when it cannot be made, or is not a folder of root's that
  // only root may change.
  explicit MountLedger(std::filesystem::path directory);

  // Written whole; throws SystemError.
  void put(const LedgerEntry& entry);
  // The entry of the mount `mount`; nullopt when there is none (or it
  // cannot be read, which is logged).
  std::optional<LedgerEntry> find(const MountIdentity& mount) const;
  void remove(const MountIdentity& mount);
  std::vector<LedgerEntry> all() const;

  // Whether `entry`'s RAM disk is still mounted: asked of the kernel by its
  // unique id, shown or not in the table; as `table` shows it where the
  // kernel has no unique ids.
  static bool isLive(const LedgerEntry& entry, const std::vector<MountEntry>& table);

 private:
  std::filesystem::path fileOf(const MountIdentity& mount) const;

  std::filesystem::path directory_;
  mutable std::mutex mutex_;
};

// The JSON form above, and back; nullopt for any other form.
std::string encodeLedgerEntry(const LedgerEntry& entry);
std::optional<LedgerEntry> decodeLedgerEntry(const std::string& text);

}  // namespace kelvane::helper
