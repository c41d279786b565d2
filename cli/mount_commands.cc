#include "cli/mount_commands.h"

#include "cli/cli_context.h"
#include "cli/core_errors.h"
#include "cli/terminal.h"
#include "cli/volume_ref.h"
#include "core/system/mount_point_probe.h"

namespace kelvane::cli {

// Saving to disk and restoring need the sync engine, which this build does
// not have yet. A save-to-disk volume must never lose its data silently, so
// both commands refuse unless the user asks to skip that step.

void MountCommand::run() const {
  CLIContext context(debug);
  const Volume volume = requireRegisteredVolume(context, ref);
  if (MountPointProbe::isMountPoint(volume.mountPath())) {
    failCommand("'" + volume.displayName() + "' is already mounted at " + volume.mountPath());
  }
  if (volume.options().saveToDiskOnUnmount && !skipRestore) {
    failCommand("'" + volume.displayName() +
                "' saves to disk, but this build of kelvane cannot restore its saved contents "
                "yet; use --skip-restore to mount an empty RAM disk");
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
    failCommand("'" + volume.displayName() +
                "' saves to disk, but this build of kelvane cannot save its contents yet; use "
                "--skip-save to unmount and discard them");
  }
  runCoreStep([&] { context.service->unmount(volume); });
  printResult("unmounted " + volume.displayName());
}

}  // namespace kelvane::cli
