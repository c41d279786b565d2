/*
 * Prepares another attempt after rclone's stderr text shows a recognised failure: it announces the
 * retry, strips immutable flags below the path and returns true. Unrecognised text returns false
 * with nothing changed.
 */
#include "core/workflows/mount_path_replacement.h"

#include "core/sync/rclone_stderr_classifier.h"
#include "platform/system_error.h"

namespace kelvane {

bool MountPathReplacement::prepareRetry(const std::string& path,
                                        std::string_view stderrText) const {
  if (RCloneStderrClassifier::classify(stderrText) ==
      RCloneStderrClassifier::Outcome::unrecognised) {
    return false;
  }
  // The callback is optional and runs before the flags are touched.
  if (onRetry) onRetry();
  stripImmutableFlags(path);
  return true;
}

void MountPathReplacement::stripImmutableFlagsWith(ProcessRunner& runner, const std::string& path) {
  try {
    // Best effort: the command's result is not examined and a SystemError is swallowed, so the
    // retry itself shows whether it helped.
    runner.run("/usr/bin/chflags", {"-R", "nouchg", path});
  } catch (const SystemError&) {
  }
}

void MountPathReplacement::defaultStripImmutableFlags(const std::string& path) {
  SystemProcessRunner runner;
  stripImmutableFlagsWith(runner, path);
}

}  // namespace kelvane
