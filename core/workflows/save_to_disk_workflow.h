// Unmounting a save-to-disk volume without losing its contents: make the
// RAM disk read-only, copy it into a new generation of the snapshot that
// takes the snapshot's place once complete (core/sync/save_state.h), copy
// the snapshot into the folder beneath while the RAM disk still covers it,
// unmount. Read-only first, so that nothing written after the copy began
// can be left out of it: a write then fails where the writer sees it. The folder is brought up
// to date before the unmount, so that a program that writes by the
// folder's path as soon as the RAM disk is gone writes into a folder that
// nothing will overwrite. Where the folder beneath cannot be reached (a
// backend without a read-only switch, a helper that refuses), the snapshot
// goes into the folder after the unmount instead. A copy into the folder
// beneath that fails is not tried again after the unmount: the same folder
// would fail the same way, and the save is partial, as it would be then.
// The save state (marker, generation record, state file) records how far
// it got, so that the next mount restores the newest content.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stop_token>

#include "core/services/volume_service.h"
#include "core/sync/rclone_runner.h"
#include "core/sync/sync_state_files.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/volume.h"
#include "core/workflows/mount_path_replacement.h"
#include "core/workflows/snapshot_fill.h"
#include "platform/path_text.h"

namespace kelvane {

struct SaveToDiskWorkflow {
  static constexpr std::size_t excerptLimit = 2048;  // bytes of error output kept in a marker

  RCloneRunner rcloneRunner;
  MountPathReplacement mountPathReplacement;
  // Whether the RAM disk is (still) mounted, for saveWhileMounted.
  MountPointTest isMountPoint = MountPointProbe::isMountPoint;
  // Whether a tmpfs volume's copies take only a RAM disk the helper made
  // for this user as their source (SnapshotFill::fromOwnRAMDisk); tests
  // that play the RAM disk with a folder turn it off.
  bool fromOwnRAMDiskOnly = true;

  // Returns when everything succeeded. `volumes` freezes the RAM disk
  // (setReadOnly; tried again for up to two seconds while a file is open
  // for writing, as a program that writes and closes a file holds it only
  // for a moment; a backend that cannot leaves it unfrozen), hands out the
  // folder beneath (openCoveredFolder, asked for only once frozen) and
  // unmounts. Throws SyncError::PartialSave when only the copy into the
  // folder failed (the data is in the snapshot, the marker says "failed");
  // otherwise the first failing step's error unchanged: the freeze's
  // (nothing changed, e.g. a file open for writing), the first copy's
  // (still mounted, the snapshot the last save still, no marker written),
  // the marker's or the generation record's write (still mounted), a
  // cancelled copy into the folder beneath
  // (still mounted, marker "pending"), the marker's removal after it (still
  // mounted), or the unmount's (state written; marker "pending", or none
  // when the folder is already up to date). Whenever the RAM disk stays
  // mounted it is made writable again, a failure of that ignored.
  void run(const Volume& volume, VolumeService& volumes,
           const std::function<void()>& onUnmounted = nullptr, std::stop_token stop = {}) const;

  // A save that leaves the RAM disk mounted and writable, as a periodic
  // sync makes: the RAM disk into a new generation (not frozen: as of one
  // moment where one pass sees no change, else with its busy files
  // settled, see snapshot_fill.h), then, unless one is there already, a
  // pending marker, since the folder beneath is behind the snapshot now and
  // the next mount must merge rather than take the folder for the newest
  // content, then the exchange and the state file with source "periodic".
  // Returns the moment saved and the busy files. Throws the copy's error
  // (the snapshot is the last save still), or a record's.
  FillOutcome saveWhileMounted(const Volume& volume, std::stop_token stop = {}) const;

  // The copy of the snapshot into the volume's folder (which must be
  // visible, nothing mounted over it), retried once when immutable flags may
  // be to blame, after SaveState::recover(). Throws the copy's error (or
  // SystemError from the recovery); changes no state file.
  void mirrorToFolder(const Volume& volume, std::stop_token stop = {}) const;

 private:
  // mirrorToFolder into `folder`, a path that leads to the volume's folder.
  void mirrorInto(const Volume& volume, const std::string& folder, std::stop_token stop) const;
  // The copy into the folder beneath the frozen RAM disk (with mirrorInto's
  // one retry), and the marker's removal when it succeeded. Not tried when
  // the folder beneath could not be had. Throws a cancellation, and when
  // the marker cannot be removed.
  struct Beneath {
    bool tried = false;
    std::exception_ptr failure;  // the copy's error, when it failed
    std::string attachedAt;      // where the helper attached the folder
  };
  Beneath mirrorBeneath(const Volume& volume, VolumeService& volumes, std::stop_token stop) const;
  // Steps up to the unmount: frozen, copied into a new generation, pending
  // marker written, exchanged with the snapshot, the state file (dated at
  // the freeze) written, the folder
  // beneath brought up to date where it can be reached, unmounted. Whenever
  // it throws, the RAM disk is still mounted and writable again.
  Beneath saveAndUnmount(const Volume& volume, VolumeService& volumes, std::stop_token stop) const;
};

// The first `excerptLimit` bytes of `stderrBytes` when they are valid UTF-8
// (a cut through a character gives none).
std::optional<std::string> stderrExcerpt(const std::string& stderrBytes);

// A volume's sync settings.
SyncOptions syncOptionsOf(const Volume& volume);

}  // namespace kelvane
