#include "core/volume/registry_error.h"

namespace kelvane {
namespace {

std::string describe(const RegistryError::Case& c) {
  return std::visit(Overloaded{
                        [](const RegistryError::LoadFailed& e) {
                          return "Failed to load volume registry: " + e.reason;
                        },
                        [](const RegistryError::SaveFailed& e) {
                          return "Failed to save volume registry: " + e.reason;
                        },
                        [](const RegistryError::OrphanContainerPurged& e) {
                          return "Purged orphan sync container: " + e.folder;
                        },
                        [](const RegistryError::OrphanContainerPurgeFailed& e) {
                          return "Failed to purge orphan sync container " + e.folder + ": " +
                                 e.reason;
                        },
                    },
                    c);
}

}  // namespace

RegistryError::RegistryError(Case c) : RAMDiskError(describe(c)), case_(std::move(c)) {}

}  // namespace kelvane
