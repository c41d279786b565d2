// An exclusive advisory lock (flock) on a small file that exists only to be
// locked. The kernel drops the lock when the holder's descriptor closes, so
// a holder that is killed, even with SIGKILL, never leaves it taken.
//
// File: the holder's one-line description, e.g. "pid 4242: kelvane unmount",
// written after the lock is taken so that a process that cannot take it can
// say who has it. The content means nothing to the lock itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace kelvane {

class FileLock {
 public:
  // Opens or creates `path` (mode 0600, never through a symbolic link) and
  // tries to lock it until `wait` has passed. Returns nullopt when another
  // process holds it at the end of the wait. The descriptor is closed on
  // exec, so programs the holder starts never keep the lock. Throws
  // SystemError when the file cannot be opened or locked for another reason.
  static std::optional<FileLock> acquire(const std::filesystem::path& path,
                                         std::chrono::milliseconds wait, const std::string& holder);

  // What the current holder wrote into the file, without its line feed; ""
  // when it cannot be read. Never fails.
  static std::string holderOf(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kelvane
