// The two small files of a sync container, shared with the graphical
// application. Both are one JSON object, pretty-printed, keys sorted, "/"
// written as "\/", absent optional keys left out (never null):
//
// <container>/latest-content/state.json - what the snapshot holds:
//   {"lastSyncByteCount": 123,              (optional)
//    "lastSyncDate": "2025-03-01T17:04:05Z",
//    "lastSyncSource": "periodic" | "unmountSave",
//    "schemaVersion": 1,
//    "volumeID": "<UUID, upper case>",
//    "volumeName": "Scratch"}
//
// <container>/mirror-pending.json - present while the snapshot has content
// not yet copied back into the volume's folder, or whose copy failed:
//   {"createdAt": "2025-03-01T17:04:05Z",
//    "phase": "pending" | "failed",
//    "schemaVersion": 1,
//    "stderrExcerpt": "...",                 (optional; failed only)
//    "volumeID": "<UUID>",
//    "volumeName": "Scratch"}
//
// Reading: every other key is required with its type; an unknown enum text,
// a date in another form or a malformed UUID make the file unreadable, which
// reads as absent. schemaVersion is read, not compared. Extra keys are
// ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/system/internet_date.h"
#include "core/volume/uuid.h"

namespace kelvane {

enum class LatestContentSource { periodic, unmountSave };

struct LatestContentState {
  std::int64_t schemaVersion = 1;
  Uuid volumeID;
  std::string volumeName;
  InternetDate lastSyncDate;
  LatestContentSource lastSyncSource = LatestContentSource::unmountSave;
  std::optional<std::int64_t> lastSyncByteCount;
  bool operator==(const LatestContentState&) const = default;
};

enum class MirrorPendingPhase { pending, failed };

struct MirrorPendingMarker {
  std::int64_t schemaVersion = 1;
  Uuid volumeID;
  std::string volumeName;
  InternetDate createdAt;
  MirrorPendingPhase phase = MirrorPendingPhase::pending;
  std::optional<std::string> stderrExcerpt;
  bool operator==(const MirrorPendingMarker&) const = default;
};

struct LatestContentStateFileStore {
  // Absent when missing, unreadable or not of the form above. Never fails.
  std::optional<LatestContentState> read(const std::filesystem::path& file) const;
  // Creates the folders, then replaces the file atomically. Throws
  // SystemError; the old file then stays.
  void write(const LatestContentState& state, const std::filesystem::path& file) const;
  // Deletes the file; every failure is ignored.
  void remove(const std::filesystem::path& file) const;
};

struct MirrorPendingMarkerStore {
  std::optional<MirrorPendingMarker> read(const std::filesystem::path& file) const;
  // Whether anything is at the path.
  bool exists(const std::filesystem::path& file) const;
  void write(const MirrorPendingMarker& marker, const std::filesystem::path& file) const;
  void clear(const std::filesystem::path& file) const;
};

}  // namespace kelvane
