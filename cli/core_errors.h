// How commands report failures of the core that have statuses of their own.
#pragma once

#include <exception>

namespace kelvane::cli {

// Exit statuses for helper failures.
inline constexpr int kExitHelperUnreachable = 2;
inline constexpr int kExitFullDiskAccess = 3;
inline constexpr int kExitReservedLocation = 4;
inline constexpr int kExitSyncFailure = 6;
inline constexpr int kExitRCloneMissing = 7;

// For a HelperError: writes "rdm: " + its message and ends the command with
// the status of its case (refused 1, unreachable 2, Full Disk Access 3,
// reserved location 4); for a SyncError, its description and status 6. Any
// other error comes back to the caller unchanged.
void failWithCoreError(const std::exception& error);

// Runs `step`; a HelperError it throws ends the command as above, and any
// other error propagates.
template <class Step>
auto runCoreStep(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& error) {
    failWithCoreError(error);
    throw;
  }
}

}  // namespace kelvane::cli
