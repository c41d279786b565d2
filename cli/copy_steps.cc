#include "cli/copy_steps.h"

#include <vector>

#include "cli/core_errors.h"
#include "cli/rclone_locator.h"
#include "core/sync/restore_record.h"
#include "core/volume/sync_container_layout.h"

namespace kelvane::cli {

void failOnStateFile(const SystemError& error, const Volume& volume, std::string_view outcome) {
  failCommand("cannot " + error.operation() + " " + error.path() + ": " + error.description() +
              "; '" + volume.displayName() + "' " + std::string(outcome));
}

RemountWithRestoreWorkflow restoreWorkflow(const CLIContext& context, const Volume& volume) {
  return RemountWithRestoreWorkflow{
      makeRCloneRunner(context.logger->minSeverity(), volume), {}, {}};
}

bool finishIncompleteRestore(const CLIContext& context, const Volume& volume) {
  if (!RestoreRecordStore{}.exists(SyncContainerLayout::restoreRecordPath(volume))) return false;
  const RemountWithRestoreWorkflow workflow = restoreWorkflow(context, volume);
  runCancellable([&](std::stop_token stop) {
    try {
      workflow.finishRestore(volume, stop);
    } catch (const SystemError& error) {
      failOnStateFile(error, volume, "is restored; run the command again to record that");
    }
  });
  return true;
}

void forEachVolume(CLIContext& context, const std::function<bool(const Volume&)>& selected,
                   const std::function<void(const Volume&)>& each) {
  bool failed = false;
  const std::vector<Volume> volumes = context.volumes;  // each lock reloads the registry
  for (const Volume& volume : volumes) {
    if (!selected(volume)) continue;
    try {
      each(volume);
    } catch (const ExitStatus&) {
      failed = true;
    } catch (const std::exception& error) {
      reportFailure(error);
      failed = true;
    }
    if (const int status = Interrupts::exitStatus(); status != 0) throw ExitStatus{status};
  }
  if (failed) throw ExitStatus{kExitFailure};
}

}  // namespace kelvane::cli
