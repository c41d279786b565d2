// The mounts of this process's namespace, as /proc/self/mountinfo lists
// them. One line per mount:
//
//   36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   (1)(2)(3)   (4)   (5)         (6)        (7)     (8) (9)  (10)      (11)
//
// (1) mount ID, (2) parent's mount ID, (4) root, (5) mount point, (7) zero or more
// optional fields ended by (8) "-", (9) file-system type, (10) source,
// (11) super options. Blanks, tabs, newlines and backslashes in (4), (5)
// and (10) are written as octal escapes (\040); they are decoded here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parentId = 0;
  std::string mountPoint;
  std::string fileSystemType;
  std::string source;
  std::string superOptions;  // e.g. "rw,size=16384k,uid=1000"
  std::string root;          // (4): the folder of the file system mounted here; "/" but for binds
  std::uint64_t device = 0;  // (3) as a dev_t: the file system's device, shared by its binds
  bool operator==(const MountEntry&) const = default;
};

// Lines that do not have this form are skipped.
std::vector<MountEntry> parseMountTable(std::string_view text);

// This process's mounts. Throws SystemError when the table cannot be read.
std::vector<MountEntry> readMountTable();

// The value of `key` among comma-separated "key=value" options, or "".
std::string optionValue(std::string_view options, std::string_view key);

}  // namespace kelvane
