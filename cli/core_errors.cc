/*
 * Maps core errors to exit statuses and prints the closing line of a failed command; reportFailure
 * asks ownExitStatus first and falls back to a plain line with status 1.
 */
#include "cli/core_errors.h"

#include "cli/terminal.h"
#include "core/services/helper_error.h"
#include "core/sync/sync_error.h"

namespace kelvane::cli {

std::optional<int> ownExitStatus(const std::exception& error) {
  if (const auto* helper = dynamic_cast<const HelperError*>(&error)) {
    // There is no catch-all, so a new HelperError case does not compile until it is given a
    // status.
    return std::visit(
        Overloaded{
            [](const HelperError::HelperRefused&) { return kExitFailure; },
            [](const HelperError::TransportFailure&) { return kExitHelperUnreachable; },
            [](const HelperError::FullDiskAccessRequired&) { return kExitFullDiskAccess; },
            [](const HelperError::ReservedLocation&) { return kExitReservedLocation; },
        },
        helper->errorCase());
  }
  if (dynamic_cast<const SyncError*>(&error) != nullptr) return kExitSyncFailure;
  return std::nullopt;
}

int reportFailure(const std::exception& error) {
  const auto* core = dynamic_cast<const RAMDiskError*>(&error);
  // Both are needed: the status says that the error has its own form, and the description is read
  // through RAMDiskError.
  if (const std::optional<int> status = ownExitStatus(error); status && core) {
    writeToStandardError("rdm: " + core->description() + "\n");
    return *status;
  }
  writeToStandardError("Error: " + std::string(error.what()) + "\n");
  return kExitFailure;
}

}  // namespace kelvane::cli
