// The steps that the commands which copy content between a RAM disk and
// its folder share: a copy that a signal stops rather than kills, the end
// of a restore that a stopped mount left, and the failure of a state file.
#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

#include "cli/cli_context.h"
#include "cli/interrupts.h"
#include "cli/terminal.h"
#include "core/sync/sync_error.h"
#include "core/volume/volume.h"
#include "core/workflows/remount_with_restore_workflow.h"
#include "platform/system_error.h"

namespace kelvane::cli {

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
      if (partial) writeToStandardError("rdm: " + sync->description() + "\n");
      failCommand("interrupted", status);
    }
    if (partial && onPartialSave) {
      onPartialSave(*sync);
      return;
    }
    throw;
  }
}

// A state file of the volume's container could not be written or removed:
// the step that needed it was not taken. Ends the command with "cannot ...;
// '<name>' <outcome>".
[[noreturn]] void failOnStateFile(const SystemError& error, const Volume& volume,
                                  std::string_view outcome);

// The restore workflow with the located rclone for `volume`.
RemountWithRestoreWorkflow restoreWorkflow(const CLIContext& context, const Volume& volume);

// Completes the restore a stopped `mount` left behind, if there is one, and
// tells whether there was. Run before anything copies out of the RAM disk:
// one that never got all of the snapshot would delete from it what it lacks.
bool finishIncompleteRestore(const CLIContext& context, const Volume& volume);

// The order forEachVolume takes volumes in: the registry's, or with those
// whose folders lie deeper down after (mounting: a RAM disk inside another
// must be mounted once the outer one is) or before (unmounting: an outer
// RAM disk cannot be frozen or unmounted while another is mounted in it),
// the registry's order kept among equals.
enum class VolumeOrder { registry, outerFirst, innerFirst };

// Runs `each` for every registered volume `selected` picks, going on past a
// failure (its line is out) and then ending with status 1. A SIGINT or
// SIGTERM ends the run at once with 128 + the signal: every later copy would
// only be stopped.
void forEachVolume(CLIContext& context, const std::function<bool(const Volume&)>& selected,
                   const std::function<void(const Volume&)>& each,
                   VolumeOrder order = VolumeOrder::registry);

}  // namespace kelvane::cli
