/*
 * Turns the registry's error cases into readable messages by appending the stored folder and
 * reason unchanged, so whoever builds a case supplies text fit to show.
 */
#include "core/volume/registry_error.h"

namespace kelvane {

using E = RegistryErrorCases;

std::string E::LoadFailed::describe() const { return "Failed to load volume registry: " + reason; }
std::string E::SaveFailed::describe() const { return "Failed to save volume registry: " + reason; }
std::string E::OrphanContainerPurged::describe() const {
  return "Purged orphan sync container: " + folder;
}
std::string E::OrphanContainerPurgeFailed::describe() const {
  return "Failed to purge orphan sync container " + folder + ": " + reason;
}

}  // namespace kelvane
