// The generation record: what one complete filling of a snapshot folder
// holds, and which folder that is. A save fills a spare folder beside the
// snapshot and writes this record, naming the spare folder by its identity,
// before the exchange that makes it the snapshot (and after the flush that
// puts its files on storage); so the record describes the snapshot exactly
// when it names the snapshot's inode, and a complete generation that a
// stop kept from its exchange is known by its inode being the spare's.
//
// <container>/latest-content/generation.json, written by this program only:
//   {"busyFiles": [                        files that kept changing while
//      {"kept": "later" | "lastSave" |     the RAM disk was copied, and the
//               "whileChanging",           copy each of them got (below)
//       "path": "logs/app.log"}],
//    "contentAsOf": "2025-03-01T17:04:05Z", the RAM disk held this content
//                                          then (but for the busy files)
//    "folder": {"device": 2049, "inode": 131075},
//    "schemaVersion": 1,
//    "source": "periodic" | "unmountSave" | "folder",
//    "volumeID": "<UUID, upper case>",
//    "volumeName": "Scratch"}
//
// "later": copied whole at a later moment, when it did not change while it
// was read. "lastSave": the copy of the save before, which was complete.
// "whileChanging": no earlier save had it; read whole while it changed.
// Source "folder" is a refresh of the snapshot from the volume's folder
// before a mount, not a save of the RAM disk.
//
// Reading: every key is required with its type; anything else reads as
// absent, and so does a record of another volume.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/system/internet_date.h"
#include "core/volume/volume.h"
#include "platform/folder_swap.h"

namespace kelvane {

struct BusyFile {
  enum class Kept { later, lastSave, whileChanging };
  std::string path;  // relative to the RAM disk
  Kept kept = Kept::lastSave;
  bool operator==(const BusyFile&) const = default;
};

// The record's word for how a busy file was kept: "later", "lastSave" or
// "whileChanging".
const char* keptText(BusyFile::Kept kept);

struct GenerationRecord {
  enum class Source { periodic, unmountSave, folder };
  FolderIdentity folder;
  Source source = Source::periodic;
  InternetDate contentAsOf;
  std::vector<BusyFile> busyFiles;
  bool operator==(const GenerationRecord&) const = default;
};

struct GenerationRecordStore {
  // Absent when missing or unreadable. Never fails.
  std::optional<GenerationRecord> read(const Volume& volume,
                                       const std::filesystem::path& file) const;
  // Replaces the file atomically. Throws SystemError; the old file stays.
  void write(const Volume& volume, const GenerationRecord& record,
             const std::filesystem::path& file) const;
};

}  // namespace kelvane
