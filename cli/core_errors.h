// The exit statuses that failures of the core carry to the user.
#pragma once

#include <exception>
#include <optional>

namespace kelvane::cli {

// Exit statuses for helper failures.
inline constexpr int kExitHelperUnreachable = 2;
inline constexpr int kExitFullDiskAccess = 3;
inline constexpr int kExitReservedLocation = 4;
// A sync that saved everything, but some files only as they were before
// or while they changed: they never stopped changing (they are named).
inline constexpr int kExitBusyFiles = 5;
inline constexpr int kExitSyncFailure = 6;
inline constexpr int kExitRCloneMissing = 7;

// The status an error of the core ends a command with, for the errors that
// have one: a HelperError by its case (refused 1, unreachable 2, Full Disk
// Access 3, reserved location 4), a SyncError 6. Nothing for any other error.
// Such an error is shown as "rdm: " + its description.
std::optional<int> ownExitStatus(const std::exception& error);

// Says on standard error how a command failed and returns the status it
// ends with: "rdm: " + the description and the error's own status for an
// error of the core with one, otherwise "Error: " + what() and 1.
int reportFailure(const std::exception& error);

}  // namespace kelvane::cli
