// The mount record: which boot a save-to-disk RAM disk was mounted in, and
// what is known of changes to it since its last save. It is written when
// the volume is mounted, kept up to date by sync, and removed by a clean
// unmount. Finding one from another boot therefore means the RAM disk was
// lost with that boot (a crash, a power cut, a shutdown that did not save),
// and tells what was lost with it.
//
// <support>/mounts/<UUID>.json, written by this program only:
//   {"bootID": "<the kernel's boot id when it was mounted>",
//    "changeSeen": false,                   true once a check saw a change
//                                           made after savedAsOf
//    "checkedAt": "2025-03-01T17:09:00Z",   (optional) the last check
//                                           that saw none
//    "mountID": 412, "device": 98,          (optional) the RAM disk's mount,
//    "uniqueMountID": true,                 once it is mounted: finds it
//                                           after its folder was moved
//                                           (platform/mount_identity.h)
//    "mountedAt": "2025-03-01T17:04:05Z",
//    "savedAsOf": "2025-03-01T17:04:05Z",   the RAM disk held what its
//                                           last save holds at this time
//    "schemaVersion": 1,
//    "volumeID": "<UUID, upper case>",
//    "volumeName": "Scratch"}
//
// Reading: every key but checkedAt, mountID and device is required with its type; anything else
// reads as absent, and so does a record of another volume.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/system/internet_date.h"
#include "core/volume/volume.h"
#include "platform/mount_identity.h"

namespace kelvane {

struct MountRecord {
  std::string bootID;
  InternetDate mountedAt;
  InternetDate savedAsOf;
  bool changeSeen = false;
  std::optional<InternetDate> checkedAt;
  std::optional<MountIdentity> mount;
  bool operator==(const MountRecord&) const = default;
};

struct MountRecordStore {
  // Absent when missing or unreadable. Never fails.
  std::optional<MountRecord> read(const Volume& volume, const std::filesystem::path& file) const;
  // Creates the folder when missing and replaces the file atomically.
  // Throws SystemError; the old file then stays.
  void write(const Volume& volume, const MountRecord& record,
             const std::filesystem::path& file) const;
  // Deletes the file; every failure is ignored.
  void remove(const std::filesystem::path& file) const;
};

}  // namespace kelvane
