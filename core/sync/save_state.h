// One volume's save state, and the only code that reads or changes it:
// where its newest content is, as recorded on disk.
//
//   snapshot         latest-content/snapshot/, the last complete save (or
//                    refresh from the folder). Only ever replaced whole, by
//                    exchanging it with the spare folder once that holds a
//                    complete generation, so a stop at any point leaves it
//                    as it was or leaves the new one, never a mix.
//   spare            latest-content/snapshot.next/: the generation being
//                    filled, or the one before the snapshot. It is filled
//                    incrementally, so a save writes only what changed
//                    since that one. At most one more copy of the snapshot.
//   generation       what the snapshot holds (core/sync/generation_record.h)
//   state file       when and by what the snapshot was last filled by a
//                    save (core/sync/sync_state_files.h); written after
//                    the exchange, so recovery brings it up to date
//   marker           the folder is behind the snapshot
//   restore record   the RAM disk does not hold all of the snapshot yet
//   mount record     which boot the RAM disk was mounted in
//
// Transitions, in the order a save takes them: beginGeneration, (the copy
// into it), saveComplete (marker, flush, record, exchange, state file),
// folderCaughtUp or folderCopyFailed. A restore: beginGeneration or
// beginMergedGeneration, (the refresh into it), refreshComplete,
// restoreBegun, (mount and copy), restoreDone; mountedInThisBoot and
// unmountedCleanly for the mount record. Transitions run under the
// volume's lock; readers need none.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/sync/generation_record.h"
#include "core/sync/mount_record.h"
#include "core/sync/sync_state_files.h"
#include "core/volume/volume.h"

namespace kelvane {

class SaveState {
 public:
  explicit SaveState(Volume volume);

  // --- Reading: never fails, changes nothing.

  // The last save: the state file, or the generation's own account of it
  // where a save was stopped between its exchange and the state file.
  std::optional<LatestContentState> lastSave() const;
  // What the snapshot holds, when a generation record describes it.
  std::optional<GenerationRecord> snapshotGeneration() const;
  // The files the snapshot's own save read while they changed: not whole,
  // so no copy to keep again for a busy file.
  std::set<std::string> filesReadWhileChanging() const;
  // A marker is there: the folder is behind the snapshot.
  bool savePending() const;
  std::optional<MirrorPendingMarker> marker() const;
  bool restoreIncomplete() const;
  std::optional<MountRecord> mountRecord() const;
  // The folder a restore copies from, the last complete save.
  std::filesystem::path snapshotPath() const;
  bool snapshotHasContent() const;

  // --- Transitions. Each throws SystemError when a record it must write
  // cannot be, and then has taken no later step.

  // Completes what a stopped save or refresh left: a complete generation
  // not yet exchanged (it is newer than the snapshot), an exchange half
  // done, a state file behind its generation.
  void recover();
  // After recover(): the spare folder for a new generation, made when
  // missing, holding no file shared with the snapshot, so that writing
  // into it cannot touch the snapshot.
  std::filesystem::path beginGeneration();
  // After recover(): the spare made anew as a tree of hard links to the
  // snapshot, for a copy that only adds files (one that writes into an
  // existing file would change the snapshot's).
  std::filesystem::path beginMergedGeneration();
  // The spare holds a complete save (`record`'s folder is filled in here):
  // a pending marker is written unless one is there (always, with
  // `markPending`), everything is flushed to storage, then the record is
  // written, the spare and the snapshot exchange places, and the state file
  // is written. The state file's failure is not thrown: recover() repairs it.
  void saveComplete(GenerationRecord record, bool markPending = false);
  // The spare holds a complete refresh of the snapshot from the folder:
  // flush, record, exchange. The state file stays: it dates saves.
  void refreshComplete(InternetDate asOf);
  // The folder holds what the snapshot holds: the marker goes.
  void folderCaughtUp();
  // The copy into the folder failed: a "failed" marker with `excerpt`,
  // and the state file of the save again. Failures are ignored: the
  // pending marker already says that the folder is behind.
  void folderCopyFailed(std::optional<std::string> excerpt);
  // A disk-image volume's snapshot image was saved at `at`: the state file
  // dates it.
  void imageSaved(InternetDate at);
  void restoreBegun();
  void restoreDone();
  // The mount record (best effort: it only informs).
  void recordMount(const MountRecord& record);
  void unmountedCleanly();
  // The volume is unregistered: its container and mount record go, every
  // failure ignored.
  void discard();

 private:
  void exchangeWithSpare();
  void writeState(InternetDate date, LatestContentSource source) const;

  Volume volume_;
};

}  // namespace kelvane
