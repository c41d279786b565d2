// The remedy for a copy into the on-disk folder that failed on files the
// user made immutable: strip the flag, then retry once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/process_runner.h"

namespace kelvane {

struct MountPathReplacement {
  // Clears the user-immutable flag on a folder tree; never fails.
  std::function<void(const std::string& path)> stripImmutableFlags = defaultStripImmutableFlags;
  // Told that a retry is about to happen.
  std::function<void()> onRetry;

  // Whether the failed copy into `path` should be retried: not when the
  // classifier does not recognise `stderrText`; otherwise after onRetry and
  // stripImmutableFlags(path).
  bool prepareRetry(const std::string& path, std::string_view stderrText) const;

  // Runs /usr/bin/chflags -R nouchg PATH through `runner` and waits; a
  // failure to start it (as on Linux, which has no chflags), its output and
  // its exit status are ignored.
  static void stripImmutableFlagsWith(ProcessRunner& runner, const std::string& path);
  // The same through the system's runner.
  static void defaultStripImmutableFlags(const std::string& path);
};

}  // namespace kelvane
