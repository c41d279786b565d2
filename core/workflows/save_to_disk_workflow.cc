#include "core/workflows/save_to_disk_workflow.h"

#include <filesystem>

#include "core/sync/sync_error.h"
#include "core/volume/sync_container_layout.h"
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
  const std::string snapshot =
      withTrailingSlash(SyncContainerLayout::snapshotDirectoryPath(volume));
  const std::string folder = withTrailingSlash(volume.mountPath());
  const SyncOptions options = syncOptionsOf(volume);
  using Verb = RCloneRunner::TransferVerb;
  try {
    rcloneRunner.runSync(snapshot, folder, options, Verb::sync, stop);
  } catch (const SyncError& e) {
    // Retried once when immutable flags may be to blame; a cancellation is
    // never retried.
    const auto* failed = std::get_if<SyncError::SyncFailed>(&e.errorCase());
    if (!failed || !failed->stderr || !unicode::isValidUtf8(*failed->stderr) ||
        !mountPathReplacement.prepareRetry(volume.mountPath(), *failed->stderr)) {
      throw;
    }
    rcloneRunner.runSync(snapshot, folder, options, Verb::sync, stop);
  }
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

  // 1. The RAM disk into the snapshot, while it is still mounted.
  rcloneRunner.runSync(folder, snapshot, options, Verb::sync, stop);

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
  // Without these two files the next mount would take the folder, which is
  // about to fall behind, for the newest content: no unmount without them.
  stateFileStore.write(state, stateURL);
  writeMarker(MirrorPendingPhase::pending, std::nullopt);

  // 2. Unmount; its failure leaves the pending marker for the next mount.
  unmount(volume);
  if (onUnmounted) onUnmounted();

  // 3. The snapshot into the folder.
  std::exception_ptr failure;
  try {
    mirrorToFolder(volume, stop);
  } catch (...) {
    failure = std::current_exception();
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
