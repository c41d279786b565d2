#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "cli/core_errors.h"
#include "core/services/helper_error.h"
#include "core/sync/sync_error.h"
#include "core/volume/registry_error.h"

namespace kelvane::cli {
namespace {

// Scripts tell failures apart by status, so every error of the core keeps
// its own, and everything else falls back to the generic failure.
TEST(ExitStatus, ErrorsOfTheCoreCarryTheirOwnStatus) {
  struct Case {
    const char* name;
    std::shared_ptr<std::exception> error;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"refused", std::make_shared<HelperError>(HelperError::HelperRefused{"no"}), 1},
      {"unreachable", std::make_shared<HelperError>(HelperError::TransportFailure{"gone"}), 2},
      {"full disk access",
       std::make_shared<HelperError>(HelperError::FullDiskAccessRequired{"fda"}), 3},
      {"reserved", std::make_shared<HelperError>(HelperError::ReservedLocation{"/usr"}), 4},
      {"sync failed",
       std::make_shared<SyncError>(SyncError::SyncFailed{"copy", 3, std::nullopt}), 6},
      {"partial save", std::make_shared<SyncError>(SyncError::PartialSave{std::nullopt}), 6},
      {"registry", std::make_shared<RegistryError>(RegistryError::SaveFailed{"disk full"}),
       std::nullopt},
      {"other", std::make_shared<std::runtime_error>("boom"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ownExitStatus(*c.error), c.status) << c.name;
}

}  // namespace
}  // namespace kelvane::cli
