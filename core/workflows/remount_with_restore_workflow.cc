#include "core/workflows/remount_with_restore_workflow.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "core/sync/copy_room.h"
#include "core/sync/save_state.h"
#include "core/workflows/save_to_disk_workflow.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/tree_size.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Looks at the path itself without following a final symlink, so a dangling link still counts as
// existing.
bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A tmpfs volume's capacity; nullopt for a backend whose size is its own.
std::optional<std::uint64_t> capacityOf(const Volume& volume) {
  const auto sizeInMB = volume.size().sizeInMB();
  if (volume.backend() != VolumeBackend::tmpfs || !sizeInMB) return std::nullopt;
  return static_cast<std::uint64_t>(*sizeInMB) * 1048576;
}

// Refuses, before anything is copied, a restore of what `tree` holds into
// a tmpfs volume too small for it.
void requireRoomFor(const Volume& volume, const fs::path& tree) {
  const auto capacity = capacityOf(volume);
  if (!capacity) return;
  const std::uint64_t needed = tmpfsBytesFor(tree);
  if (needed > *capacity) throw RestoreDoesNotFitError(needed, *capacity);
}

}  // namespace

// The need is rounded up and the capacity down, so a snapshot one byte too large does not show
// equal figures: 10485761 bytes against 10485760 reads 11 MB against 10 MB.
RestoreDoesNotFitError::RestoreDoesNotFitError(std::uint64_t neededBytes,
                                               std::uint64_t capacityBytes)
    : RAMDiskError("The snapshot needs " + std::to_string((neededBytes + 1048575) / 1048576) +
                   " MB, more than the volume's " + std::to_string(capacityBytes / 1048576) +
                   " MB."),
      neededBytes(neededBytes),
      capacityBytes(capacityBytes) {}

void RemountWithRestoreWorkflow::run(const Volume& volume, VolumeService& volumes,
                                     const std::function<void()>& onRestoreStart,
                                     std::stop_token stop) const {
  const std::string folder = withTrailingSlash(volume.mountPath());
  const SyncOptions options = syncOptionsOf(volume);
  using Verb = RCloneRunner::TransferVerb;

  SaveState state(volume);
  state.recover();
  const bool pending = state.savePending();
  // The refresh fills a new generation, so that a stop leaves the last save
  // as it was. With a marker, the snapshot is newer than the folder: the
  // generation starts as the snapshot itself (hard links, which a copy
  // that only adds files never writes into), and gets the folder's files
  // it lacks.
  const InternetDate asOf = internetDateNow();
  if (existsAt(volume.mountPath())) {
    // The refresh makes the snapshot hold at least what the folder holds:
    // a folder too large for the volume is refused before that copy, which
    // would otherwise fill the snapshot's disk first (a sparse file there
    // takes no room, but its copy takes all of its size).
    requireRoomFor(volume, volume.mountPath());
    const fs::path spare = pending ? state.beginMergedGeneration() : state.beginGeneration();
    // Nor one that cannot fit on the snapshot's disk; and what the folder
    // gets after these measures is copied no further than they allow.
    const auto room = requireRoomForCopy(volume.mountPath(), spare, /*spareFrees=*/!pending);
    SyncOptions bounded = options;
    bounded.maxTransferBytes = capacityOf(volume);
    if (room && (!bounded.maxTransferBytes || *room < *bounded.maxTransferBytes)) {
      bounded.maxTransferBytes = room;
    }
    rcloneRunner.runSync(folder, withTrailingSlash(spare.string()), bounded,
                         pending ? Verb::copyIgnoreExisting : Verb::sync, stop, nullptr,
                         state.snapshotPath().string());
    state.refreshComplete(asOf);
  } else if (!pending && state.snapshotHasContent()) {
    // A snapshot of a folder that is gone is stale; with a marker it is the
    // only copy of the latest content and stays.
    const fs::path spare = state.beginGeneration();
    std::error_code error;
    fs::remove_all(spare, error);
    if (error) throw errnoError(error.value(), "remove", spare.string());
    fs::create_directory(spare, error);
    if (error) throw errnoError(error.value(), "mkdir", spare.string());
    state.refreshComplete(asOf);
  }

  const fs::path snapshotDir = state.snapshotPath();
  const bool hasContent = state.snapshotHasContent();
  if (hasContent) requireRoomFor(volume, snapshotDir);
  state.restoreBegun();
  volumes.mountRestoringSnapshot(volume);
  if (hasContent) {
    if (onRestoreStart) onRestoreStart();
    rcloneRunner.runSync(withTrailingSlash(snapshotDir.string()), folder, options, Verb::sync, stop,
                         nullptr, "", ownRAMDiskSide(volume));
  }
  state.restoreDone();
}

RCloneRunner::Side RemountWithRestoreWorkflow::ownRAMDiskSide(const Volume& volume) const {
  return intoOwnRAMDiskOnly && volume.backend() == VolumeBackend::tmpfs
             ? RCloneRunner::Side::destination
             : RCloneRunner::Side::neither;
}

bool RemountWithRestoreWorkflow::restoreIncomplete(const Volume& volume) const {
  return SaveState(volume).restoreIncomplete();
}

void RemountWithRestoreWorkflow::finishRestore(const Volume& volume, std::stop_token stop) const {
  SaveState state(volume);
  const fs::path snapshotDir = state.snapshotPath();
  std::error_code error;
  if (fs::is_directory(snapshotDir, error)) {
    rcloneRunner.runSync(withTrailingSlash(snapshotDir.string()),
                         withTrailingSlash(volume.mountPath()), syncOptionsOf(volume),
                         RCloneRunner::TransferVerb::copy, stop, nullptr, "",
                         ownRAMDiskSide(volume));
  }
  state.restoreDone();
}

}  // namespace kelvane
