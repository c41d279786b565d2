/*
 * Compares a type with a fixed list of magic numbers; a file system that is not listed gets false
 * until its number is added.
 */
#include "platform/file_system_kinds.h"

#include <linux/magic.h>

namespace kelvane {
namespace {

// Magic numbers <linux/magic.h> lacks on older kernels' headers.
constexpr std::uint64_t kXfs = 0x58465342;
constexpr std::uint64_t kZfs = 0x2fc12fc1;
constexpr std::uint64_t kBcachefs = 0xca451a4e;
constexpr std::uint64_t kJfs = 0x3153464a;
constexpr std::uint64_t kFuse = 0x65735546;
constexpr std::uint64_t kCifs = 0xff534d42;
constexpr std::uint64_t kSmb2 = 0xfe534d42;
constexpr std::uint64_t kExfat = 0x2011bab0;
constexpr std::uint64_t kNtfs = 0x5346544e;

// Compared in all 64 bits, so the type must arrive zero-extended: kCifs, kSmb2 and kBcachefs have
// bit 31 set, and 0xff534d42 sign-extended to 0xffffffffff534d42 would match nothing.
constexpr std::uint64_t kOrdinaryStorage[] = {
    EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 share it
    kXfs,
    BTRFS_SUPER_MAGIC,
    F2FS_SUPER_MAGIC,
    kZfs,
    kBcachefs,
    kJfs,
    REISERFS_SUPER_MAGIC,
    TMPFS_MAGIC,
    RAMFS_MAGIC,
    OVERLAYFS_SUPER_MAGIC,
    NFS_SUPER_MAGIC,
    kCifs,
    kSmb2,
    V9FS_MAGIC,
    kFuse,
    ECRYPTFS_SUPER_MAGIC,
    MSDOS_SUPER_MAGIC,
    kExfat,
    kNtfs,
};

}  // namespace

bool isOrdinaryStorage(std::uint64_t fileSystemType) {
  for (std::uint64_t magic : kOrdinaryStorage) {
    if (magic == fileSystemType) return true;
  }
  return false;
}

}  // namespace kelvane
