// Mounting a save-to-disk volume with its latest contents: refresh the
// snapshot from the on-disk folder, mount, copy the snapshot into the new
// RAM disk. A mirror-pending marker means the snapshot is newer than the
// folder: then files are only added to it, never replaced or deleted.
//
// The refresh fills a new generation of the snapshot and takes its place
// only when complete (core/sync/save_state.h), so a stop leaves the last
// save whole. The restore record brackets the copy into the
// RAM disk: written before the mount is asked for, removed once the copy has
// succeeded. A run stopped anywhere in between leaves it, and finishRestore()
// completes such a RAM disk.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

#include "core/services/volume_service.h"
#include "core/sync/rclone_runner.h"
#include "core/sync/restore_record.h"
#include "core/sync/sync_state_files.h"
#include "core/volume/volume.h"
#include "platform/errors.h"

namespace kelvane {

// The snapshot would not fit into the RAM disk of the volume's size (each
// file's data in whole pages, as tmpfs counts it). Nothing was mounted.
class RestoreDoesNotFitError : public RAMDiskError {
 public:
  RestoreDoesNotFitError(std::uint64_t neededBytes, std::uint64_t capacityBytes);
  std::uint64_t neededBytes, capacityBytes;
};

struct RemountWithRestoreWorkflow {
  RCloneRunner rcloneRunner;
  // Whether a tmpfs volume's restore copies only into a RAM disk the
  // helper made for this user (RCloneRunner::runSync's ownRAMDisk);
  // tests that play the RAM disk with a folder turn it off.
  bool intoOwnRAMDiskOnly = true;

  // Mounts through `volumes` (mountRestoringSnapshot). Throws the failing
  // step's error unchanged. Before the mount nothing is mounted; a tmpfs
  // volume too small for its snapshot (after the snapshot's refresh) stops
  // the run there with RestoreDoesNotFitError, and so does a restore record
  // that cannot be written. A failed restore
  // leaves the RAM disk mounted, partly filled, and recorded as such.
  void run(const Volume& volume, VolumeService& volumes,
           const std::function<void()>& onRestoreStart = nullptr, std::stop_token stop = {}) const;

  // Whether the volume's restore record is present: when it is mounted, its
  // RAM disk is not known to hold the whole snapshot.
  bool restoreIncomplete(const Volume& volume) const;

  // For a mounted volume whose restore was stopped: copies the snapshot into
  // the RAM disk again, replacing files that differ (a copy stopped midway
  // leaves cut-off files) and deleting nothing, so files written since stay;
  // then removes the record. Throws the copy's error, the record then stays.
  void finishRestore(const Volume& volume, std::stop_token stop = {}) const;

 private:
  RCloneRunner::Side ownRAMDiskSide(const Volume& volume) const;
};

}  // namespace kelvane
