#include "cli/copy_steps.h"

#include "cli/rclone_locator.h"

namespace kelvane::cli {

void failOnStateFile(const SystemError& error, const Volume& volume,
                                  std::string_view outcome) {
  failCommand("cannot " + error.operation() + " " + error.path() + ": " + error.description() +
              "; '" + volume.displayName() + "' " + std::string(outcome));
}

RemountWithRestoreWorkflow restoreWorkflow(const CLIContext& context, const Volume& volume) {
  return RemountWithRestoreWorkflow{
      makeRCloneRunner(context.logger->minSeverity(), volume), {}, {}};
}

void finishRestore(const CLIContext& context, const Volume& volume) {
  const RemountWithRestoreWorkflow workflow = restoreWorkflow(context, volume);
  runCancellable([&](std::stop_token stop) {
    try {
      workflow.finishRestore(volume, stop);
    } catch (const SystemError& error) {
      failOnStateFile(error, volume, "is restored; run the command again to record that");
    }
  });
}

}  // namespace kelvane::cli
