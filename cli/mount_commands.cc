#include "cli/mount_commands.h"

#include "cli/cli_context.h"
#include "cli/core_errors.h"
#include "cli/interrupts.h"
#include "cli/rclone_locator.h"
#include "cli/terminal.h"
#include "cli/volume_ref.h"
#include "core/sync/sync_error.h"
#include "core/system/mount_point_probe.h"
#include "core/workflows/remount_with_restore_workflow.h"
#include "core/workflows/save_to_disk_workflow.h"

namespace kelvane::cli {
namespace {

// Runs a save or restore that SIGINT and SIGTERM stop rather than kill. After
// such a stop the command ends with 128 + the signal, whatever the workflow
// made of it, so an interrupted copy is never reported as done; its markers
// are those of an interrupted run, and the next mount restores the newest
// content. `onPartialSave` handles SyncError::PartialSave (unmount only).
template <class Work>
void runCancellable(Work work,
                    const std::function<void(const SyncError&)>& onPartialSave = nullptr) {
  try {
    CancellableScope scope;
    work(Interrupts::stopToken());
  } catch (const std::exception& error) {
    const auto* sync = dynamic_cast<const SyncError*>(&error);
    const bool partial = sync && std::holds_alternative<SyncError::PartialSave>(sync->errorCase());
    if (const int status = Interrupts::exitStatus(); status != 0) {
      if (partial) writeAll(STDERR_FILENO, "rdm: " + sync->description() + "\n");
      failCommand("interrupted", status);
    }
    if (partial && onPartialSave) {
      onPartialSave(*sync);
      return;
    }
    failWithCoreError(error);
    throw;
  }
}

}  // namespace

void MountCommand::run() const {
  CLIContext context(debug);
  const Volume volume = requireRegisteredVolume(context, ref);
  if (MountPointProbe::isMountPoint(volume.mountPath())) {
    failCommand("'" + volume.displayName() + "' is already mounted at " + volume.mountPath());
  }
  if (volume.options().saveToDiskOnUnmount && !skipRestore) {
    const RemountWithRestoreWorkflow workflow{makeRCloneRunner(context.logger->minSeverity()), {}};
    runCancellable([&](std::stop_token stop) {
      workflow.run(
          volume, [&](const Volume& v) { context.service->mountRestoringSnapshot(v); }, nullptr,
          stop);
    });
    printResult("mounted " + volume.displayName() + " at " + volume.mountPath() +
                " (restored from snapshot)");
    return;
  }
  runCoreStep([&] { context.service->mountRestoringSnapshot(volume); });
  printResult("mounted " + volume.displayName() + " at " + volume.mountPath());
}

void UnmountCommand::run() const {
  CLIContext context(debug);
  const Volume volume = requireRegisteredVolume(context, ref);
  if (!MountPointProbe::isMountPoint(volume.mountPath())) {
    failCommand("'" + volume.displayName() + "' is not currently mounted");
  }
  if (volume.options().saveToDiskOnUnmount && !skipSave) {
    const SaveToDiskWorkflow workflow{makeRCloneRunner(context.logger->minSeverity()), {}, {}, {}};
    bool partial = false;
    runCancellable(
        [&](std::stop_token stop) {
          workflow.run(
              volume, [&](const Volume& v) { context.service->unmount(v); }, nullptr, stop);
        },
        [&](const SyncError& error) {
          // Unmounted, and the data is in the snapshot: a success with a warning.
          writeAll(STDERR_FILENO, "rdm: " + error.description() + "\n");
          partial = true;
        });
    printResult("unmounted " + volume.displayName() +
                (partial ? " (partial save)" : " (saved to disk)"));
    return;
  }
  runCoreStep([&] { context.service->unmount(volume); });
  printResult("unmounted " + volume.displayName());
}

}  // namespace kelvane::cli
