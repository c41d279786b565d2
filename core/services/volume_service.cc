/*
 * Holds the text for a reserved mount folder and picks the service that matches a volume's
 * backend.
 */
#include "core/services/volume_service.h"

namespace kelvane {
std::string PathValidationErrorCases::ReservedLocation::describe() const {
  return "macOS reserves this folder for app sandboxes. It cannot be used as a RAM disk mount "
         "point. Choose a different location.";
}

VolumeService& BackendRoutingVolumeService::serviceFor(const Volume& volume) {
  switch (volume.backend()) {
    case VolumeBackend::tmpfs:
      return *tmpfs_;
    case VolumeBackend::apfs:
      return *apfs_;
    case VolumeBackend::hfsplus:
      return *hfsplus_;
  }
  // Reached only when no case above matches, since a reference must still be returned.
  return *tmpfs_;
}

}  // namespace kelvane
