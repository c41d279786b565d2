#include "core/workflows/mount_path_replacement.h"

#include "core/sync/rclone_stderr_classifier.h"
#include "platform/spawn.h"
#include "platform/system_error.h"

namespace kelvane {

bool MountPathReplacement::prepareRetry(const std::string& path,
                                        std::string_view stderrText) const {
  if (RCloneStderrClassifier::classify(stderrText) ==
      RCloneStderrClassifier::Outcome::unrecognised) {
    return false;
  }
  if (onRetry) onRetry();
  stripImmutableFlags(path);
  return true;
}

void MountPathReplacement::defaultStripImmutableFlags(const std::string& path) {
  try {
    StreamingChild child = spawnStreaming("/usr/bin/chflags", {"-R", "nouchg", path},
                                          /*pipeStdout=*/false, /*pipeStderr=*/false);
    waitForChild(child.pid);
  } catch (const SystemError&) {
  }
}

}  // namespace kelvane
