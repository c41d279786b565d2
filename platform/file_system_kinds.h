// What kind of file system a statfs f_type names.
#pragma once

#include <cstdint>

namespace kelvane {

// True for the file systems whose folders are ordinary storage (statfs
// f_type): ext2/3/4, xfs, btrfs, f2fs, zfs, bcachefs, jfs, reiserfs, tmpfs,
// ramfs, overlay, nfs, cifs/smb, 9p, fuse, ecryptfs, vfat, exfat, ntfs.
// Pseudo file systems (proc, sysfs, cgroup, devpts, ...) are not.
bool isOrdinaryStorage(std::uint64_t fileSystemType);

}  // namespace kelvane
