#include "core/workflows/save_to_disk_workflow.h"

#include <atomic>
#include <filesystem>
#include <stop_token>

#include "core/sync/sync_error.h"
#include "core/system/cancellation.h"
#include "core/volume/sync_container_layout.h"
#include "platform/mount_watch.h"
#include "platform/system_error.h"
#include "platform/unicode.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// The standard error of a failed copy, for the marker.
std::optional<std::string> stderrOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& e) {
    if (const auto* f = std::get_if<SyncError::SyncFailed>(&e.errorCase())) return f->stderr;
    if (const auto* i = std::get_if<SyncError::Interrupted>(&e.errorCase())) return i->stderr;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stderrExcerpt(const std::string& stderrBytes) {
  const std::string cut = stderrBytes.substr(0, SaveToDiskWorkflow::excerptLimit);
  if (!unicode::isValidUtf8(cut)) return std::nullopt;
  return cut;
}

std::string withTrailingSlash(const std::string& path) {
  return path.ends_with('/') ? path : path + "/";
}

SyncOptions syncOptionsOf(const Volume& volume) {
  return SyncOptions{volume.options().syncUpdateModtimeOnDestination,
                     volume.options().syncUseChecksum};
}

void SaveToDiskWorkflow::mirrorToFolder(const Volume& volume, std::stop_token stop) const {
  mirrorInto(volume, volume.mountPath(), stop);
}

void SaveToDiskWorkflow::mirrorInto(const Volume& volume, const std::string& target,
                                    std::stop_token stop) const {
  const std::string snapshot =
      withTrailingSlash(SyncContainerLayout::snapshotDirectoryPath(volume));
  const std::string folder = withTrailingSlash(target);
  const SyncOptions options = syncOptionsOf(volume);
  using Verb = RCloneRunner::TransferVerb;
  try {
    rcloneRunner.runSync(snapshot, folder, options, Verb::sync, stop);
  } catch (const SyncError& e) {
    // Retried once when immutable flags may be to blame; a cancellation is
    // never retried.
    const auto* failed = std::get_if<SyncError::SyncFailed>(&e.errorCase());
    if (!failed || !failed->stderr || !unicode::isValidUtf8(*failed->stderr) ||
        !mountPathReplacement.prepareRetry(target, *failed->stderr)) {
      throw;
    }
    rcloneRunner.runSync(snapshot, folder, options, Verb::sync, stop);
  }
}

SaveToDiskWorkflow::Beneath SaveToDiskWorkflow::mirrorBeneath(const Volume& volume,
                                                              std::stop_token stop) const {
  std::optional<CoveredFolder> folder;
  try {
    folder = openCoveredFolder(volume);
  } catch (const std::exception&) {
    // The copy after the unmount brings the folder up to date instead.
    return {};
  }
  if (!folder) return {};
  try {
    mirrorInto(volume, folder->path(), stop);
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    if (stop.stop_requested()) throw;
    // The same folder after the unmount would fail the same way.
    return {true, std::current_exception()};
  }
  // The folder is the newest content now: were the marker left, the next
  // mount would prefer the snapshot's files over what is written into the
  // folder after the unmount.
  const fs::path markerURL = SyncContainerLayout::mirrorPendingMarkerURL(volume);
  std::error_code error;
  fs::remove(markerURL, error);
  if (error) throw errnoError(error.value(), "unlink", markerURL);
  return {true, nullptr};
}

void SaveToDiskWorkflow::run(const Volume& volume,
                             const std::function<void(const Volume&)>& unmount,
                             const std::function<void()>& onUnmounted, std::stop_token stop) const {
  const std::string snapshot =
      withTrailingSlash(SyncContainerLayout::snapshotDirectoryPath(volume));
  const std::string folder = withTrailingSlash(volume.mountPath());
  const fs::path stateURL = SyncContainerLayout::stateFileURL(volume);
  const fs::path markerURL = SyncContainerLayout::mirrorPendingMarkerURL(volume);
  const SyncOptions options = syncOptionsOf(volume);
  using Verb = RCloneRunner::TransferVerb;

  std::error_code error;
  fs::create_directories(SyncContainerLayout::latestContentPath(volume), error);
  if (error)
    throw errnoError(error.value(), "mkdir", SyncContainerLayout::latestContentPath(volume));

  // 1. Frozen, then copied into the snapshot while still mounted. The copy
  // reads the RAM disk only: when another program unmounts it meanwhile,
  // the path leads to the folder beneath, and the copy stops at once.
  std::stop_source copyStop;
  std::stop_callback forwardStop(stop, [&] { copyStop.request_stop(); });
  std::atomic<bool> lostRAMDisk = false;
  MountWatch watch(volume.mountPath(), [&] {
    lostRAMDisk = true;
    copyStop.request_stop();
  });
  const bool frozen = setReadOnly && setReadOnly(volume, true);
  const LatestContentState state{1,
                                 volume.id(),
                                 volume.displayName(),
                                 internetDateNow(),
                                 LatestContentSource::unmountSave,
                                 std::nullopt};
  auto writeMarker = [&](MirrorPendingPhase phase, std::optional<std::string> excerpt) {
    markerStore.write(
        {1, volume.id(), volume.displayName(), internetDateNow(), phase, std::move(excerpt)},
        markerURL);
  };
  Beneath beneath;
  try {
    try {
      rcloneRunner.runSync(folder, snapshot, options, Verb::sync, copyStop.get_token());
    } catch (...) {
      if (!lostRAMDisk) throw;
    }
    if (lostRAMDisk || watch.changed()) {
      throw SyncError(SyncError::SyncFailed{
          "the RAM disk at " + volume.mountPath() +
              " was unmounted by another program while it was being saved; the snapshot "
              "keeps the previous save",
          std::nullopt, std::nullopt});
    }
    // Without these two files the next mount would take the folder, which
    // is about to fall behind, for the newest content: no unmount without
    // them.
    stateFileStore.write(state, stateURL);
    writeMarker(MirrorPendingPhase::pending, std::nullopt);

    // 2. The snapshot into the folder beneath, while the frozen RAM disk
    // still answers at its path.
    if (frozen && openCoveredFolder) beneath = mirrorBeneath(volume, stop);

    // 3. Unmount; its failure leaves the pending marker (if still there) for
    // the next mount.
    unmount(volume);
  } catch (...) {
    if (frozen) {
      try {
        setReadOnly(volume, false);
      } catch (...) {
        // The first error is the one to report; the RAM disk says read-only.
      }
    }
    throw;
  }
  if (onUnmounted) onUnmounted();
  if (beneath.tried && !beneath.failure) return;

  // 4. Otherwise the snapshot into the now visible folder.
  std::exception_ptr failure = beneath.failure;
  if (!beneath.tried) {
    try {
      mirrorToFolder(volume, stop);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    markerStore.clear(markerURL);
    return;
  }
  // The pending marker already says that the folder is behind; these two
  // only add the failure's details, so their own failures are ignored.
  const std::optional<std::string> stderrBytes = stderrOf(failure);
  try {
    stateFileStore.write(state, stateURL);
    writeMarker(MirrorPendingPhase::failed,
                stderrBytes ? stderrExcerpt(*stderrBytes) : std::nullopt);
  } catch (const std::exception&) {
  }
  throw SyncError(SyncError::PartialSave{stderrBytes});
}

}  // namespace kelvane
