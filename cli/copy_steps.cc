/*
 * Finishes restores that were cut short and runs a step over many volumes. finishIncompleteRestore
 * asks the volume's SaveState, and only for an unfinished restore builds the workflow and runs it
 * under runCancellable. forEachVolume fixes the order first, then turns each volume's failure into
 * a flag, so that one failure does not stop the others while a signal does.
 */
#include "cli/copy_steps.h"

#include <algorithm>
#include <vector>

#include "cli/core_errors.h"
#include "cli/rclone_locator.h"
#include "core/sync/save_state.h"

namespace kelvane::cli {

void failOnStateFile(const SystemError& error, const Volume& volume, std::string_view outcome) {
  failCommand("cannot " + error.operation() + " " + error.path() + ": " + error.description() +
              "; '" + volume.displayName() + "' " + std::string(outcome));
}

RemountWithRestoreWorkflow restoreWorkflow(const CLIContext& context, const Volume& volume) {
  return RemountWithRestoreWorkflow{makeRCloneRunner(context.logger->minSeverity(), volume)};
}

bool finishIncompleteRestore(const CLIContext& context, const Volume& volume) {
  if (!SaveState(volume).restoreIncomplete()) return false;
  const RemountWithRestoreWorkflow workflow = restoreWorkflow(context, volume);
  // Only a SystemError is reworded here; other exceptions go on to runCancellable, which reports
  // an interruption if a signal came.
  runCancellable([&](std::stop_token stop) {
    try {
      workflow.finishRestore(volume, stop);
    } catch (const SystemError& error) {
      failOnStateFile(error, volume, "is restored; run the command again to record that");
    }
  });
  return true;
}

namespace {

std::size_t depthOf(const Volume& volume) {
  const std::string& path = volume.mountPath();
  // /tmp/a counts 2 and /tmp/a/b counts 3: a folder inside another has at least one slash more.
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

void forEachVolume(CLIContext& context, const std::function<bool(const Volume&)>& selected,
                   const std::function<void(const Volume&)>& each, VolumeOrder order) {
  bool failed = false;
  std::vector<Volume> volumes = context.volumes;  // each lock reloads the registry
  // A folder deeper down can lie inside one higher up, never the other way.
  if (order == VolumeOrder::outerFirst) {
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const Volume& a, const Volume& b) { return depthOf(a) < depthOf(b); });
  } else if (order == VolumeOrder::innerFirst) {
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const Volume& a, const Volume& b) { return depthOf(a) > depthOf(b); });
  }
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
    // Outside the try, so the handlers above cannot swallow it; checked after a success as well,
    // since a signal may come late.
    if (const int status = Interrupts::exitStatus(); status != 0) throw ExitStatus{status};
  }
  // Every failure ends as 1 here, even a sync failure whose own status is 6.
  if (failed) throw ExitStatus{kExitFailure};
}

}  // namespace kelvane::cli
