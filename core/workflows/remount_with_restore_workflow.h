// Mounting a save-to-disk volume with its latest contents: refresh the
// snapshot from the on-disk folder, mount, copy the snapshot into the new
// RAM disk. A mirror-pending marker means the snapshot is newer than the
// folder: then files are only added to it, never replaced or deleted.
#pragma once

#include <functional>
#include <stop_token>

#include "core/sync/rclone_runner.h"
#include "core/sync/sync_state_files.h"
#include "core/volume/volume.h"

namespace kelvane {

struct RemountWithRestoreWorkflow {
  RCloneRunner rcloneRunner;
  MirrorPendingMarkerStore markerStore;  // the marker is only looked for, never changed

  // Throws the failing step's error unchanged. Before the mount nothing is
  // mounted; a failed restore leaves the RAM disk mounted, partly filled.
  void run(const Volume& volume, const std::function<void(const Volume&)>& mount,
           const std::function<void()>& onRestoreStart = nullptr, std::stop_token stop = {}) const;
};

}  // namespace kelvane
