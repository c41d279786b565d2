/*
 * Mounts and unmounts registered RAM disks, and declares the options and help of both commands. A
 * run first follows volumes whose folder was moved, then handles either the one volume named or
 * those a filter selects, each under its own lock. Mounting settles what an earlier boot or a
 * stopped command left behind before it restores or mounts empty; unmounting a volume that saves
 * to disk goes through a workflow that copies first and unmounts last. Mount records are written
 * before a mount and dropped after an unmount, so that later commands can tell a clean end from a
 * loss.
 */
#include "cli/mount_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <memory>

#include "cli/cli_context.h"
#include "cli/command_locks.h"
#include "cli/copy_steps.h"
#include "cli/core_errors.h"
#include "cli/interrupts.h"
#include "cli/mount_records.h"
#include "cli/moved_volumes.h"
#include "cli/other_owners.h"
#include "cli/progress_line.h"
#include "cli/rclone_locator.h"
#include "cli/shell_words.h"
#include "cli/terminal.h"
#include "cli/volume_ref.h"
#include "core/services/helper_error.h"
#include "core/sync/save_state.h"
#include "core/sync/sync_error.h"
#include "core/system/volume_capacity.h"
#include "core/system/volume_usage_inspector.h"
#include "core/workflows/remount_with_restore_workflow.h"
#include "core/workflows/save_to_disk_workflow.h"
#include "platform/process_runner.h"
#include "platform/system_error.h"
#include "platform/this_process.h"
#include "protocol/helper_protocol.h"

namespace kelvane::cli {
namespace {

// The RAM disk could not be frozen for its save: name who holds files open.
std::string openForWritingMessage(const Volume& volume) {
  // The message is complete before any process is looked up. Each process found adds a line of its
  // own, with its open files after the command.
  std::string message = "'" + volume.displayName() +
                        "' has files open for writing; nothing was saved or unmounted, and it "
                        "stays mounted and writable. Close them, then unmount again.";
  try {
    const VolumeUsageInspector inspector(std::make_shared<SystemProcessRunner>(),
                                         thisprocess::processId());
    for (const VolumeProcess& p : inspector.processesUsing(volume.mountPath())) {
      message += "\n  pid " + std::to_string(p.pid) + " (" + p.command + ")";
      for (const std::string& file : p.openFiles) message += " " + file;
    }
  } catch (const SystemError&) {
    // Without lsof the message stands without names.
  }
  return message;
}

// A volume too small for its snapshot, and the command that makes it large
// enough: whole megabytes, with a tenth more for what the files will grow.
std::string doesNotFitMessage(const Volume& volume, const RestoreDoesNotFitError& error) {
  // Both steps work in units of 1048576 bytes, and the first rounds up. For 104857601 bytes, one
  // more than 100 MB, `needed` is 101 and `enough` is 101 + 10 = 111. Below 10 MB the tenth is 0
  // in whole numbers, so at least 1 is added: 5 becomes 6.
  const std::uint64_t needed = (error.neededBytes + 1048575) / 1048576;
  const std::uint64_t enough = needed + std::max<std::uint64_t>(1, needed / 10);
  return "'" + volume.displayName() + "' is too small for its snapshot, which needs " +
         std::to_string(needed) + " MB, more than its size of " + volume.size().displayText() +
         "; nothing was mounted. Make it large enough first: kelvane set " +
         singleQuoted(volume.mountPath()) + " -s " + std::to_string(enough) + "MB";
}

// Once nothing is mounted, a restore record describes no RAM disk; the next
// mount writes its own. A failure to remove it is harmless for that reason.
void clearStaleRecord(SaveState& state) {
  try {
    state.restoreDone();
  } catch (const SystemError&) {
  }
}

}  // namespace

namespace {

// mount of one registered volume, under its lock; without `mountAnew`,
// only what a stopped mount or unmount left of it is finished (nothing is
// mounted that is not).
void mountVolume(CLIContext& context, const Volume& registered, bool skipRestore,
                 bool mountAnew = true) {
  // From here on the volume that comes with the lock is used, not `registered`, which was looked
  // up before the lock was held.
  const LockedVolume locked = lockVolume(context, registered, "mount");
  const Volume& volume = locked.volume;
  // Must come before the MountRecording below, which writes a record for this boot over the old
  // one; the notice of what was lost would then never be given.
  reportUncleanEnd(volume);
  SaveState state(volume);
  context.requireNoOtherMount(volume, "nothing was mounted");
  // The volume may have been unmounted between its selection and the lock. Without this return, a
  // volume that was picked only to be made writable would be mounted although its options do not
  // ask for it.
  if (!mountAnew && !context.isMounted(volume)) return;
  if (context.isMounted(volume)) {
    // What a stopped mount or unmount left behind is finished here rather
    // than reported as "already mounted".
    // (A backend without a read-only switch made nothing writable.)
    const bool thawed = FilesystemCapacityProbe::isReadOnly(volume.mountPath()) &&
                        context.service->setReadOnly(volume, false);
    // Runs after the switch to writable, since nothing can be copied into a RAM disk that is still
    // read-only.
    const bool restoring = finishIncompleteRestore(context, volume);
    // Either repair makes the command a success. When both took place, the message names the
    // restore.
    if (thawed || restoring) {
      // Its record stands: what it held before may be in no save.
      printResult("mounted " + volume.displayName() + " at " + volume.mountPath() +
                  (restoring ? " (restore finished)" : " (writable again)"));
      return;
    }
    failCommand("'" + volume.displayName() + "' is already mounted at " + volume.mountPath());
  }
  requireOwnFolder(volume.mountPath(), volume, /*creating=*/false);
  // Created after the folder check, so a refusal there leaves no record, and before either way of
  // mounting, so a mount stopped half-way has one. Its destructor also runs when an exception
  // leaves this function, and removes the record if nothing is mounted by then.
  const MountRecording recording(context, volume);
  if (volume.options().saveToDiskOnUnmount && !skipRestore) {
    const RemountWithRestoreWorkflow workflow = restoreWorkflow(context, volume);
    runCancellable([&](std::stop_token stop) {
      try {
        workflow.run(volume, *context.service, nullptr, stop);
      } catch (const RestoreDoesNotFitError& error) {
        failCommand(doesNotFitMessage(volume, error));
      } catch (const SystemError& error) {
        // The workflow can fail on either side of the actual mount, so the mount is asked for
        // again here to choose the wording.
        failOnStateFile(error, volume,
                        context.isMounted(volume)
                            ? "is mounted; run 'kelvane mount' again to finish"
                            : "was not mounted");
      }
    });
    // Adds the mount's identity to the record, which movedMountPath needs to find the RAM disk
    // after its folder has moved. A restore that ends in an exception skips this, but its record
    // stays as long as the disk is mounted.
    recording.mounted();
    printResult("mounted " + volume.displayName() + " at " + volume.mountPath() +
                " (restored from snapshot)");
    return;
  }
  // An empty RAM disk asked for: no restore is under way any more.
  try {
    // Cleared before the mount, so that a command stopped between the two leaves no empty RAM disk
    // that looks like a half-finished restore. A failure counts here, unlike in clearStaleRecord,
    // because a mount follows.
    state.restoreDone();
  } catch (const SystemError& error) {
    failOnStateFile(error, volume, "was not mounted");
  }
  context.service->mountRestoringSnapshot(volume);
  recording.mounted();
  printResult("mounted " + volume.displayName() + " at " + volume.mountPath());
}

// unmount of one registered volume, under its lock.
void unmountVolume(CLIContext& context, const Volume& registered, bool skipSave) {
  const LockedVolume locked = lockVolume(context, registered, "unmount");
  const Volume& volume = locked.volume;
  SaveState state(volume);
  // Comes before the save as well as the unmount: another RAM disk at this path must not be copied
  // into this volume's snapshot.
  context.requireNoOtherMount(volume, "nothing was saved or unmounted");
  if (!context.isMounted(volume)) {
    failCommand("'" + volume.displayName() + "' is not currently mounted");
  }
  if (volume.options().saveToDiskOnUnmount && !skipSave) {
    // A RAM disk still missing files from its restore would otherwise be saved as it is, and the
    // new snapshot would lack them. With --skip-save the contents are given up, so this is not
    // needed.
    finishIncompleteRestore(context, volume);
    const SaveToDiskWorkflow workflow{
        makeRCloneRunner(context.logger->minSeverity(), volume), {}, [&](const std::string&) {
          return context.isMounted(volume);
        }};
    // Set by the second callback below, which receives sync errors that come after the data
    // reached the snapshot and the disk was unmounted. They change the closing message but do not
    // fail the command.
    bool partial = false;
    runCancellable(
        [&](std::stop_token stop) {
          try {
            workflow.run(volume, *context.service, nullptr, stop);
          } catch (const SystemError& error) {
            failOnStateFile(error, volume, "is still mounted; nothing was unmounted");
          } catch (const HelperError& error) {
            // Only the refusal over files open for writing gets its own message; other helper
            // errors go on unchanged.
            if (!protocol::isOpenForWritingRefusal(error.description())) throw;
            failCommand(openForWritingMessage(volume));
          }
        },
        [&](const SyncError& error) {
          // Unmounted, and the data is in the snapshot: a success with a warning.
          writeToStandardError("rdm: " + error.description() + "\n");
          partial = true;
        });
    // The workflow has unmounted the disk by now, so no call to the service follows. Were the
    // mount record kept, the next boot would report this RAM disk as lost.
    clearStaleRecord(state);
    forgetMount(volume);
    printResult("unmounted " + volume.displayName() +
                (partial ? " (partial save)" : " (saved to disk)"));
    return;
  }
  // If this throws, both records stay as they are and still describe a mounted RAM disk.
  context.service->unmount(volume);
  clearStaleRecord(state);
  forgetMount(volume);
  printResult("unmounted " + volume.displayName());
}

}  // namespace

// With --at-launch, outer volumes go first: a RAM disk mounted over an outer folder later would
// hide one already mounted inside it.
void MountCommand::run() const {
  if (atLaunch && !ref.empty()) failCommand("--at-launch takes no REF", kExitUsage);
  const auto progress = terminalProgress(quiet);
  CLIContext context(debug);
  // Comes before REF is looked up and before mounts are checked, as both depend on the paths the
  // volumes are registered with.
  followMovedVolumes(context);
  if (!atLaunch) {
    mountVolume(context, requireRegisteredVolume(context, ref), skipRestore);
    return;
  }
  // Those to mount at the start of a session; and any left read-only by a
  // save whose kelvane was stopped before it ended (at a logout whose
  // helper could not be reached in time, say), made writable again.
  forEachVolume(
      context,
      [&](const Volume& v) {
        // A mounted, writable volume is passed over, so it does not fail as already mounted. A
        // read-only one is picked whatever its options say; mountVolume then gets its
        // mount-at-launch option as `mountAnew`.
        return context.isMounted(v) ? FilesystemCapacityProbe::isReadOnly(v.mountPath())
                                    : v.options().mountAtLaunch;
      },
      [&](const Volume& v) { mountVolume(context, v, skipRestore, v.options().mountAtLaunch); },
      VolumeOrder::outerFirst);
}

void UnmountCommand::run() const {
  if (all && !ref.empty()) failCommand("--all takes no REF", kExitUsage);
  const auto progress = terminalProgress(quiet);
  CLIContext context(debug);
  followMovedVolumes(context);
  if (!all) {
    unmountVolume(context, requireRegisteredVolume(context, ref), skipSave);
    return;
  }
  // Inner volumes go first, since a RAM disk cannot be unmounted while another is mounted inside
  // it.
  forEachVolume(
      context, [&](const Volume& v) { return context.isMounted(v); },
      [&](const Volume& v) { unmountVolume(context, v, skipSave); }, VolumeOrder::innerFirst);
}

const CommandDefinition kMountDefinition{
    "mount", "Mount a registered RAM disk.",
    "Looks up the volume in registry.json (by path or ramdisk://name)\n"
    "and mounts a fresh tmpfs over its mount path through the helper,\n"
    "KelvaneHelper(8).\n"
    "\n"
    "When the volume's `saveToDiskOnUnmount` option is true, the RAM\n"
    "disk is restored: rclone brings the volume's snapshot under\n"
    "$XDG_DATA_HOME/Kelvane/sync/ up to date from the folder (unless the\n"
    "snapshot is the newer of the two), the tmpfs mounts over the path\n"
    "(hiding the folder), then rclone copies the snapshot into it. A\n"
    "snapshot larger than the volume's size is refused before anything\n"
    "is mounted.\n"
    "\n"
    "--skip-restore runs a plain tmpfs mount with no rclone calls even\n"
    "when save-to-disk is enabled (useful when the source folder is\n"
    "large and you just want an empty tmpfs).\n"
    "\n"
    "--at-launch, in place of REF, mounts every registered volume with\n"
    "mount-at-launch that is not mounted, and makes writable again every\n"
    "mounted one that a save left read-only, going on past a failure (then\n"
    "the status is 1), for a unit that runs it when the session starts.",
    [](CLI::App& app) -> std::function<void()> {
      // The options are bound to fields of this object and filled in when the command line is
      // parsed, after this function has returned. The returned action shares ownership, which
      // keeps the fields alive until then.
      auto command = std::make_shared<MountCommand>();
      CLI::Option* ref = addVolumeArguments(app, command->ref, command->debug);
      app.add_flag("--skip-restore", command->skipRestore,
                   "Skip the snapshot restore even if save-to-disk is enabled.");
      app.add_flag("--quiet", command->quiet,
                   "No progress line while copying, also on a terminal.");
      addStandInFlag(app, ref, "at-launch", command->atLaunch,
                     "Instead of REF: every volume with mount-at-launch that is not mounted.");
      return [command] { command->run(); };
    }};

const CommandDefinition kUnmountDefinition{
    "unmount", "Unmount a RAM disk (frees the backing memory).",
    "Looks up the volume in registry.json (by path or ramdisk://name)\n"
    "and unmounts the tmpfs through the helper, freeing its memory.\n"
    "\n"
    "When the volume's `saveToDiskOnUnmount` option is true, the RAM disk\n"
    "is saved first: it is made read-only, rclone copies it into the\n"
    "volume's snapshot under $XDG_DATA_HOME/Kelvane/sync/ (a new\n"
    "generation, which replaces the last save only once complete), then\n"
    "copies the snapshot into the folder beneath the RAM disk, and only\n"
    "then is the tmpfs unmounted. A program that holds a file open for\n"
    "writing there stops the unmount, which names it.\n"
    "\n"
    "--skip-save runs a plain tmpfs unmount even when save-to-disk is\n"
    "enabled: what the RAM disk holds is lost.\n"
    "\n"
    "--all, in place of REF, unmounts every mounted volume, saving those\n"
    "with save-to-disk, going on past a failure (then the status is 1),\n"
    "for a unit that runs it when the session ends.",
    [](CLI::App& app) -> std::function<void()> {
      // Shared with the returned action for the same reason as in the mount definition.
      auto command = std::make_shared<UnmountCommand>();
      CLI::Option* ref = addVolumeArguments(app, command->ref, command->debug);
      app.add_flag("--skip-save", command->skipSave,
                   "Skip the save-to-disk sync even if the volume has it enabled.");
      app.add_flag("--quiet", command->quiet,
                   "No progress line while copying, also on a terminal.");
      addStandInFlag(app, ref, "all", command->all,
                     "Instead of REF: every mounted volume, each saved as its options say.");
      return [command] { command->run(); };
    }};

}  // namespace kelvane::cli
