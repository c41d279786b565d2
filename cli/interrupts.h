// SIGINT, SIGTERM and SIGHUP (a closed terminal) in kelvane. Outside a save or restore they end the
// process at once with 128 + the signal's number, as an interrupted program
// does. During one (a CancellableScope), they request a stop instead: rclone
// is terminated, the workflow leaves its markers as for an interrupted run,
// and the command then exits with that same status.
#pragma once

#include <stop_token>

namespace kelvane::cli {

namespace Interrupts {

// Blocks the three signals in this process and waits for them on a thread of
// its own. Call once, before any other thread starts.
void install();

// Requested when a signal arrived during a CancellableScope.
std::stop_token stopToken();

// 130 after SIGINT, 143 after SIGTERM, 129 after SIGHUP, 0 when none arrived.
int exitStatus();

}  // namespace Interrupts

// While alive, the signals request a stop instead of ending the process.
class CancellableScope {
 public:
  CancellableScope();
  ~CancellableScope();
  CancellableScope(const CancellableScope&) = delete;
  CancellableScope& operator=(const CancellableScope&) = delete;
};

}  // namespace kelvane::cli
