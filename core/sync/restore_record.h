// The restore record: a RAM disk that is mounted but not yet completely
// restored from its snapshot. It is written before a restore's mount is
// asked for and removed only when the copy into the RAM disk has succeeded,
// so a restore killed at any point (or a mount the helper finished after the
// client gave up) leaves it behind. While it is there and the volume is
// mounted, the RAM disk is never the source of a copy that deletes.
//
// <container>/restore-pending.json, written by this program only:
//   {"schemaVersion": 1,
//    "startedAt": "2025-03-01T17:04:05Z",
//    "volumeID": "<UUID, upper case>",
//    "volumeName": "Scratch"}
//
// Only its presence is acted on; the content is for a person reading it.
#pragma once

#include <filesystem>

#include "core/volume/volume.h"

namespace kelvane {

struct RestoreRecordStore {
  // Creates the container when missing and writes the record atomically.
  // Throws SystemError; then no restore may begin.
  void write(const Volume& volume, const std::filesystem::path& file) const;
  // Whether anything is at the path.
  bool exists(const std::filesystem::path& file) const;
  // Removes the record; a missing one is fine. Throws SystemError when it
  // stays, since a record left behind makes the next save finish a restore
  // that is already complete.
  void clear(const std::filesystem::path& file) const;
};

}  // namespace kelvane
