// What `list` and `info` say about a volume's state: whether it is mounted,
// and what its container's records say about where the newest content is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/generation_record.h"
#include "core/sync/sync_state_files.h"
#include "core/system/internet_date.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

struct VolumeState {
  bool mounted = false;
  // Mounted, and its restore record is there: a restore was stopped.
  bool restoreIncomplete = false;
  // Not mounted, and a mirror-pending marker is there: the newest content is
  // in the snapshot only, until the next mount restores it.
  bool folderBehind = false;
  // Mounted read-only: an unmount froze it and stopped before the end.
  bool readOnly = false;
  // The last save on record (the state file): when, and by an unmount or a
  // periodic sync.
  std::optional<InternetDate> lastSaveDate = std::nullopt;
  std::optional<LatestContentSource> lastSaveSource = std::nullopt;
  // A mirror-pending marker is there, mounted or not: the folder beneath is
  // behind the snapshot until an unmount or a mount brings it up to date.
  bool savePending = false;
  // Of the last save: files that never stopped changing while it copied.
  std::vector<BusyFile> busyFiles = {};
  bool operator==(const VolumeState&) const = default;
};

using VolumeStateProbe = std::function<VolumeState(const Volume&)>;

// Reads the mount state and the volume's records. Never fails.
VolumeState volumeStateOf(const Volume& volume, bool mounted);

// "mounted", "unmounted", "mounted, restore incomplete", "mounted,
// read-only" or "unmounted, folder behind snapshot".
std::string stateText(const VolumeState& state);

// What the user should run about an incomplete restore, and about a RAM
// disk left read-only.
std::string restoreHint(const Volume& volume);
std::string readOnlyHint(const Volume& volume);

}  // namespace kelvane::cli
