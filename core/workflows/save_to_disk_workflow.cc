#include "core/workflows/save_to_disk_workflow.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include "core/services/helper_error.h"
#include "core/sync/copy_room.h"
#include "core/sync/save_state.h"
#include "core/sync/sync_error.h"
#include "core/system/cancellation.h"
#include "core/volume/sync_container_layout.h"
#include "core/workflows/snapshot_fill.h"
#include "platform/folder_swap.h"
#include "platform/mount_watch.h"
#include "platform/system_error.h"
#include "platform/unicode.h"
#include "protocol/helper_protocol.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Why a copy failed, in one line.
std::optional<std::string> reasonOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SyncError& e) {
    if (const auto* f = std::get_if<SyncError::SyncFailed>(&e.errorCase())) return f->reason;
    return e.description();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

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

// Makes the RAM disk read-only. A file that a program opens, writes and
// closes again makes the switch fail only for that moment: tried again for
// a while before the files open for writing are reported. A RAM disk busy
// only elsewhere (written through another mount of it, or holding a
// deleted file still open) is saved as one that cannot be frozen is.
bool freeze(VolumeService& volumes, const Volume& volume) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    try {
      return volumes.setReadOnly(volume, true);
    } catch (const HelperError& error) {
      const bool elsewhere = protocol::isOpenElsewhereRefusal(error.description());
      if (!elsewhere && !protocol::isOpenForWritingRefusal(error.description())) throw;
      if (std::chrono::steady_clock::now() >= deadline) {
        if (elsewhere) return false;
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<std::string> stderrExcerpt(const std::string& stderrBytes) {
  const std::string cut = stderrBytes.substr(0, SaveToDiskWorkflow::excerptLimit);
  if (!unicode::isValidUtf8(cut)) return std::nullopt;
  return cut;
}

SyncOptions syncOptionsOf(const Volume& volume) {
  return SyncOptions{volume.options().syncUpdateModtimeOnDestination,
                     volume.options().syncUseChecksum};
}

void SaveToDiskWorkflow::mirrorToFolder(const Volume& volume, std::stop_token stop) const {
  // A complete generation that a stopped save left unexchanged is the
  // newest content there is.
  SaveState(volume).recover();
  mirrorInto(volume, volume.mountPath(), stop);
}

void SaveToDiskWorkflow::mirrorInto(const Volume& volume, const std::string& target,
                                    std::stop_token stop) const {
  const std::string snapshot =
      withTrailingSlash(SyncContainerLayout::snapshotDirectoryPath(volume).string());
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
                                                              VolumeService& volumes,
                                                              std::stop_token stop) const {
  std::optional<CoveredFolder> folder;
  try {
    folder = volumes.openCoveredFolder(volume);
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
    return {true, std::current_exception(), folder->path()};
  }
  // The folder is the newest content now: were the marker left, the next
  // mount would prefer the snapshot's files over what is written into the
  // folder after the unmount.
  SaveState(volume).folderCaughtUp();
  return {true, nullptr, folder->path()};
}

namespace {

SyncError lostRAMDisk(const Volume& volume) {
  return SyncError(SyncError::SyncFailed{
      "the RAM disk at " + volume.mountPath() +
          " was unmounted by another program while it was being saved; the snapshot "
          "keeps the previous save",
      std::nullopt, std::nullopt});
}

// Stops the copy out of the RAM disk when the save is asked to stop, or as
// soon as another program unmounts the RAM disk: its path then leads to the
// folder beneath, which must not be taken for the RAM disk's content.
class RAMDiskCopyGuard {
 public:
  RAMDiskCopyGuard(const std::string& mountPath, std::stop_token stop)
      : forwardStop_(stop, [this] { copyStop_.request_stop(); }), watch_(mountPath, [this] {
          lost_ = true;
          copyStop_.request_stop();
        }) {}

  std::stop_token token() const { return copyStop_.get_token(); }
  // Whether the watch saw the RAM disk go (and stopped the copy for it).
  bool lost() const { return lost_; }
  // Whether the path leads to another mount now.
  bool mountChanged() const { return watch_.changed(); }

 private:
  std::stop_source copyStop_;
  std::atomic<bool> lost_ = false;
  std::stop_callback<std::function<void()>> forwardStop_;
  MountWatch watch_;  // last: its thread may call back until it is gone
};

// The RAM disk into the spare generation `spare`. Throws the copy's error,
// or SyncFailed when the RAM disk went away meanwhile (the snapshot keeps
// the previous save, as nothing was exchanged).
// `ownRAMDiskOnly`: SaveToDiskWorkflow::fromOwnRAMDiskOnly.
FillOutcome copyIntoSpare(const RCloneRunner& rclone, const Volume& volume, const SaveState& state,
                          const std::filesystem::path& spare, bool frozen,
                          const RAMDiskCopyGuard& guard, bool ownRAMDiskOnly) {
  SyncOptions options = syncOptionsOf(volume);
  options.maxTransferBytes = requireRoomForCopy(volume.mountPath(), spare, /*spareFrees=*/true);
  FillOutcome outcome;
  try {
    // The flush before the exchange waits for all the copy wrote; written
    // out while it copies, little is left for it.
    const BackgroundFlush writeBack(spare, std::chrono::milliseconds(250));
    outcome = SnapshotFill{rclone, ownRAMDiskOnly && volume.backend() == VolumeBackend::tmpfs}.run(
        volume.mountPath(), spare, state.snapshotPath(), state.filesReadWhileChanging(), options,
        frozen, guard.token());
  } catch (...) {
    if (!guard.lost()) throw;
  }
  if (guard.lost() || guard.mountChanged()) throw lostRAMDisk(volume);
  return outcome;
}

}  // namespace

SaveToDiskWorkflow::Beneath SaveToDiskWorkflow::saveAndUnmount(const Volume& volume,
                                                               VolumeService& volumes,
                                                               std::stop_token stop) const {
  // 1. Frozen, then copied into a new generation while still mounted.
  // (The guard's watch writes to it from its thread: not const.)
  RAMDiskCopyGuard guard(volume.mountPath(), stop);
  SaveState state(volume);
  // The content saved is the content at the freeze.
  const InternetDate frozenAt = internetDateNow();
  const bool frozen = freeze(volumes, volume);
  try {
    const fs::path spare = state.beginGeneration();
    const FillOutcome filled =
        copyIntoSpare(rcloneRunner, volume, state, spare, frozen, guard, fromOwnRAMDiskOnly);
    // The marker before the exchange: without it the next mount would take
    // the folder, which is about to fall behind, for the newest content.
    state.saveComplete({{},
                        GenerationRecord::Source::unmountSave,
                        frozen ? frozenAt : filled.contentAsOf,
                        filled.busyFiles},
                       /*markPending=*/true);

    // 2. The snapshot into the folder beneath, while the frozen RAM disk
    // still answers at its path.
    Beneath beneath;
    if (frozen) beneath = mirrorBeneath(volume, volumes, stop);

    // 3. Unmount; its failure leaves the pending marker (if still there) for
    // the next mount.
    volumes.unmount(volume);
    return beneath;
  } catch (...) {
    if (frozen) {
      try {
        volumes.setReadOnly(volume, false);
      } catch (...) {
        // The first error is the one to report; the RAM disk says read-only.
      }
    }
    throw;
  }
}

FillOutcome SaveToDiskWorkflow::saveWhileMounted(const Volume& volume, std::stop_token stop) const {
  SaveState state(volume);
  const fs::path spare = state.beginGeneration();
  FillOutcome filled;
  {
    RAMDiskCopyGuard guard(volume.mountPath(), stop);  // written to by its watch
    // The watch knows the mount that is there now: it must be the RAM disk,
    // or the copy would take the folder beneath for its content.
    if (!isMountPoint(volume.mountPath())) throw lostRAMDisk(volume);
    filled = copyIntoSpare(rcloneRunner, volume, state, spare, /*frozen=*/false, guard,
                           fromOwnRAMDiskOnly);
  }
  // The folder beneath is behind the snapshot from the exchange on: the
  // next mount must merge rather than take the folder for the newest
  // content. A marker there already says as much, perhaps with a
  // failure's details, and stays.
  state.saveComplete(
      {{}, GenerationRecord::Source::periodic, filled.contentAsOf, filled.busyFiles});
  return filled;
}

void SaveToDiskWorkflow::run(const Volume& volume, VolumeService& volumes,
                             const std::function<void()>& onUnmounted, std::stop_token stop) const {
  const Beneath beneath = saveAndUnmount(volume, volumes, stop);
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
  SaveState state(volume);
  if (!failure) {
    try {
      state.folderCaughtUp();
    } catch (const SystemError&) {
      // The marker stays: the next mount merges what is the same already.
    }
    return;
  }
  // The pending marker already says that the folder is behind; this only
  // adds the failure's details.
  const std::optional<std::string> stderrBytes = stderrOf(failure);
  state.folderCopyFailed(stderrBytes ? stderrExcerpt(*stderrBytes) : std::nullopt);
  // A copy into the folder beneath names it by where the helper attached
  // it; the user knows it by its own path.
  std::optional<std::string> reason = reasonOf(failure);
  if (reason && !beneath.attachedAt.empty()) {
    const std::string& attached = beneath.attachedAt;
    for (std::size_t at; (at = reason->find(attached)) != std::string::npos;) {
      reason->replace(at, attached.size(), volume.mountPath());
    }
  }
  throw SyncError(SyncError::PartialSave{stderrBytes, std::move(reason)});
}

}  // namespace kelvane
