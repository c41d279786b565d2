#include "cli/sync_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "cli/command_locks.h"
#include "cli/copy_steps.h"
#include "cli/core_errors.h"
#include "cli/mount_records.h"
#include "cli/moved_volumes.h"
#include "cli/progress_line.h"
#include "cli/rclone_locator.h"
#include "cli/volume_ref.h"
#include "core/sync/save_state.h"
#include "core/workflows/save_to_disk_workflow.h"

namespace kelvane::cli {

namespace {

std::optional<InternetDate> lastSaveOf(const Volume& volume) {
  const auto state = SaveState(volume).lastSave();
  if (!state) return std::nullopt;
  return state->lastSyncDate;
}

bool restoreIncomplete(const Volume& volume) { return SaveState(volume).restoreIncomplete(); }

std::string keptDescription(BusyFile::Kept kept) {
  switch (kept) {
    case BusyFile::Kept::later:
      return "a whole copy read a moment later";
    case BusyFile::Kept::lastSave:
      return "its copy from the last save";
    case BusyFile::Kept::whileChanging:
      break;
  }
  return "a copy read whole while it changed (no earlier save had it)";
}

}  // namespace

std::string busyFilesNotice(const Volume& volume, InternetDate savedAsOf,
                            const std::vector<BusyFile>& busy) {
  std::string notice = "'" + volume.displayName() + "' was saved as of " +
                       formatInternetDate(savedAsOf) + ", but " +
                       (busy.size() == 1 ? "1 file" : std::to_string(busy.size()) + " files") +
                       " never stopped changing while it was copied; the snapshot holds:";
  for (const BusyFile& b : busy) notice += "\n  " + b.path + ": " + keptDescription(b.kept);
  return notice;
}

namespace {

// Saves one volume under its lock and prints its line. With `onlyIfDue`
// (the timer's run), a volume that stopped being mounted or due while the
// lock was awaited, or whose restore is incomplete, is passed over in
// silence: finishing that restore would replace files the user may have
// changed since, which only a command the user runs may do.
// Returns whether some files never stopped changing (they are named).
bool syncVolume(CLIContext& context, const Volume& registered, bool onlyIfDue) {
  const LockedVolume locked = lockVolume(context, registered, "sync");
  const Volume& volume = locked.volume;
  if (onlyIfDue &&
      (!context.isMounted(volume) ||
       !periodicSyncDue(volume, lastSaveOf(volume), std::chrono::system_clock::now()) ||
       restoreIncomplete(volume))) {
    return false;
  }
  if (!volume.options().saveToDiskOnUnmount) {
    failCommand("'" + volume.displayName() +
                "' does not save to disk (save-on-unmount is off); there is nothing to sync");
  }
  context.requireNoOtherMount(volume, "nothing was synced");
  if (!context.isMounted(volume)) {
    failCommand("'" + volume.displayName() + "' is not currently mounted");
  }
  FillOutcome saved;
  if (volume.backend() != VolumeBackend::tmpfs) {
    saved.contentAsOf = internetDateNow();
    context.service->savePeriodicSnapshot(volume);
    // The image is the save; the state file dates it for info and --due.
    try {
      SaveState(volume).imageSaved(internetDateNow());
    } catch (const SystemError& error) {
      failOnStateFile(error, volume, "is saved and still mounted; its save was not recorded");
    }
  } else {
    finishIncompleteRestore(context, volume);
    const SaveToDiskWorkflow workflow{
        makeRCloneRunner(context.logger->minSeverity(), volume), {}, [&](const std::string&) {
          return context.isMounted(volume);
        }};
    runCancellable([&](std::stop_token stop) {
      try {
        saved = workflow.saveWhileMounted(volume, stop);
      } catch (const SystemError& error) {
        failOnStateFile(error, volume, "is still mounted; run 'kelvane sync' again");
      }
    });
  }
  recordSync(volume, saved.contentAsOf, saved.busyFiles.empty());
  if (saved.busyFiles.empty()) {
    printResult("synced " + volume.displayName() + " to its snapshot (still mounted)");
    return false;
  }
  writeToStandardError("rdm: " + busyFilesNotice(volume, saved.contentAsOf, saved.busyFiles) +
                       "\n");
  printResult("synced " + volume.displayName() + " to its snapshot (still mounted; " +
              std::to_string(saved.busyFiles.size()) + " changing " +
              (saved.busyFiles.size() == 1 ? "file" : "files") + " kept whole)");
  return true;
}

// The timer's look at a mounted volume whose sync is not due, so that a
// later notice can tell whether anything was lost with it; left to the
// next run when another kelvane holds the volume.
void checkVolume(const CLIContext& context, const Volume& volume) {
  const auto look = lookForChanges(volume);
  if (!look) return;
  const auto lock = tryLockVolume(context, volume, "sync");
  if (lock && context.isMounted(volume)) recordLook(volume, *look);
}

}  // namespace

bool periodicSyncDue(const Volume& volume, std::optional<InternetDate> lastSave,
                     std::chrono::system_clock::time_point now) {
  const VolumeOptions& o = volume.options();
  if (!o.periodicSyncEnabled || !o.saveToDiskOnUnmount) return false;
  // A save dated after now tells of a clock put back: its date proves
  // nothing, and waiting for it could put every sync off for long.
  if (!lastSave || *lastSave > now) return true;
  // At least a minute, and at most a century: a registry could hold any
  // number, and a larger one would overflow the clock's arithmetic.
  const std::chrono::minutes interval(
      std::clamp<std::int64_t>(o.periodicSyncIntervalMinutes, 1, 100LL * 366 * 24 * 60));
  return now - *lastSave >= interval;
}

void SyncCommand::run() const {
  if (due && !ref.empty()) failCommand("--due takes no REF", kExitUsage);
  const auto progress = terminalProgress(quiet);
  CLIContext context(debug);
  followMovedVolumes(context);
  if (!due) {
    if (syncVolume(context, requireRegisteredVolume(context, ref), /*onlyIfDue=*/false)) {
      throw ExitStatus{kExitBusyFiles};
    }
    return;
  }
  const auto now = std::chrono::system_clock::now();
  for (const Volume& v : context.volumes) {
    if (v.options().saveToDiskOnUnmount && context.isMounted(v) &&
        !periodicSyncDue(v, lastSaveOf(v), now)) {
      checkVolume(context, v);
    }
  }
  bool busy = false;
  forEachVolume(
      context,
      [&](const Volume& v) {
        return context.isMounted(v) && periodicSyncDue(v, lastSaveOf(v), now);
      },
      [&](const Volume& v) { busy = syncVolume(context, v, /*onlyIfDue=*/true) || busy; });
  if (busy) throw ExitStatus{kExitBusyFiles};
}

const CommandDefinition kSyncDefinition{
    "sync", "Save a mounted RAM disk to its snapshot and keep it mounted.",
    "Looks up the volume in registry.json (by path or ramdisk://name) and,\n"
    "while it stays mounted and writable, saves it as the unmount would:\n"
    "rclone mirrors the tmpfs to the volume's snapshot folder under\n"
    "$XDG_DATA_HOME/Kelvane/sync/, and the snapshot is marked as newer\n"
    "than the on-disk folder, so that the next mount restores it even\n"
    "after a crash or a power cut.\n"
    "\n"
    "Only for a mounted volume whose `saveToDiskOnUnmount` option is true.\n"
    "\n"
    "The copy goes into a new generation beside the snapshot, which takes\n"
    "the snapshot's place only once it is complete: a sync that fails or is\n"
    "stopped leaves the last save as it was. When something changes while\n"
    "it copies, it copies again, so that the save holds the RAM disk as it\n"
    "was at one moment; files that never stop changing keep a whole copy\n"
    "each, are named, and make the status 5.\n"
    "\n"
    "--due, in place of REF, syncs every mounted volume whose periodic sync\n"
    "is on and whose interval has passed since its last save, and prints\n"
    "nothing when none is due (for a timer that runs it every minute).",
    [](CLI::App& app) -> std::function<void()> {
      auto command = std::make_shared<SyncCommand>();
      CLI::Option* ref = addVolumeArguments(app, command->ref, command->debug);
      addStandInFlag(app, ref, "due", command->due,
                     "Instead of REF: every volume whose periodic sync is due.");
      app.add_flag("--quiet", command->quiet,
                   "No progress line while copying, also on a terminal.");
      return [command] { command->run(); };
    }};

}  // namespace kelvane::cli
