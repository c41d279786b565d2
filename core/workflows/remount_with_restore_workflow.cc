/*
 * Refreshes a volume's snapshot from its on-disk folder, mounts the volume and copies the snapshot
 * into it. run() uses one path string for two places: before the mount it leads to the folder,
 * afterwards to the RAM disk, so the refresh has to come first. The restore record is written
 * before the mount and cleared last; an exception in between skips the clearing, which
 * restoreIncomplete() then reports and finishRestore() settles with another copy.
 */
#include "core/workflows/remount_with_restore_workflow.h"

#include <filesystem>
#include <vector>

#include "core/volume/sync_container_layout.h"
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
  const fs::path snapshotDir = SyncContainerLayout::snapshotDirectoryPath(volume);
  const std::string snapshot = withTrailingSlash(snapshotDir.string());
  const std::string folder = withTrailingSlash(volume.mountPath());
  const SyncOptions options = syncOptionsOf(volume);
  using Verb = RCloneRunner::TransferVerb;

  std::error_code error;
  fs::create_directories(snapshotDir, error);
  if (error) throw errnoError(error.value(), "mkdir", snapshotDir.string());
  const bool pending = markerStore.exists(SyncContainerLayout::mirrorPendingMarkerPath(volume));

  if (existsAt(volume.mountPath())) {
    rcloneRunner.runSync(folder, snapshot, options, pending ? Verb::copyIgnoreExisting : Verb::sync,
                         stop);
  } else if (!pending) {
    // A snapshot of a folder that is gone is stale; with a marker it is the
    // only copy of the latest content and stays.
    std::vector<fs::path> entries;  // listed first: removing while listing is unspecified
    // The error_code forms end the loop on a failed listing instead of throwing; entries found up
    // to then are still removed.
    for (fs::directory_iterator it(snapshotDir, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
      std::error_code ignored;
      fs::remove_all(entry, ignored);
    }
  }

  error.clear();
  // is_empty also returns false when it fails, so the error test keeps an unreadable snapshot from
  // counting as content.
  const bool hasContent = !fs::is_empty(snapshotDir, error) && !error;
  const auto sizeInMB = volume.size().sizeInMB();
  if (hasContent && volume.backend() == VolumeBackend::tmpfs && sizeInMB) {
    const std::uint64_t capacity = static_cast<std::uint64_t>(*sizeInMB) * 1048576;
    const std::uint64_t needed = tmpfsBytesFor(snapshotDir);
    if (needed > capacity) throw RestoreDoesNotFitError(needed, capacity);
  }
  const fs::path record = SyncContainerLayout::restoreRecordPath(volume);
  recordStore.write(volume, record);
  volumes.mountRestoringSnapshot(volume);
  if (hasContent) {
    if (onRestoreStart) onRestoreStart();
    rcloneRunner.runSync(snapshot, folder, options, Verb::sync, stop);
  }
  // Reached for an empty snapshot too, once the mount has succeeded.
  recordStore.clear(record);
}

bool RemountWithRestoreWorkflow::restoreIncomplete(const Volume& volume) const {
  return recordStore.exists(SyncContainerLayout::restoreRecordPath(volume));
}

void RemountWithRestoreWorkflow::finishRestore(const Volume& volume, std::stop_token stop) const {
  const fs::path snapshotDir = SyncContainerLayout::snapshotDirectoryPath(volume);
  std::error_code error;
  // Without a snapshot directory there is nothing to copy, and the record is simply cleared.
  if (fs::is_directory(snapshotDir, error)) {
    rcloneRunner.runSync(withTrailingSlash(snapshotDir.string()),
                         withTrailingSlash(volume.mountPath()), syncOptionsOf(volume),
                         RCloneRunner::TransferVerb::copy, stop);
  }
  recordStore.clear(SyncContainerLayout::restoreRecordPath(volume));
}

}  // namespace kelvane
