#include "cli/core_errors.h"

#include "cli/terminal.h"
#include "core/services/helper_error.h"
#include "core/sync/sync_error.h"

namespace kelvane::cli {

void failWithCoreError(const std::exception& error) {
  if (const auto* helper = dynamic_cast<const HelperError*>(&error)) {
    const int status = std::visit(
        Overloaded{
            [](const HelperError::HelperRefused&) { return kExitFailure; },
            [](const HelperError::TransportFailure&) { return kExitHelperUnreachable; },
            [](const HelperError::FullDiskAccessRequired&) { return kExitFullDiskAccess; },
            [](const HelperError::ReservedLocation&) { return kExitReservedLocation; },
        },
        helper->errorCase());
    failCommand(helper->description(), status);
  }
  if (const auto* sync = dynamic_cast<const SyncError*>(&error)) {
    failCommand(sync->description(), kExitSyncFailure);
  }
}

}  // namespace kelvane::cli
