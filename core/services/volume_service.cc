#include "core/services/volume_service.h"

namespace kelvane {
namespace {

std::string describe(const PathValidationError::Case& c) {
  using E = PathValidationError;
  return std::visit(
      Overloaded{
          [](const E::AlreadyMounted& e) {
            return e.path + " is already in use as a mount point.";
          },
          [](const E::DuplicateOfExistingVolume& e) {
            return e.path + " is already in use as a mount point.";
          },
          [](const E::ParentMissing&) {
            return std::string("The parent directory does not exist.");
          },
          [](const E::NonDirectory&) { return std::string("The chosen path is not a directory."); },
          [](const E::ReservedLocation&) {
            return std::string(
                "macOS reserves this folder for app sandboxes. It cannot be used as a RAM disk "
                "mount point. Choose a different location.");
          },
          [](const E::AncestorIsMountPoint&) {
            return std::string("The chosen path is nested inside another mounted volume.");
          },
          [](const E::ContainsMountPoint&) {
            return std::string("The chosen path contains another mounted volume.");
          },
      },
      c);
}

}  // namespace

VolumeService& BackendRoutingVolumeService::serviceFor(const Volume& volume) {
  switch (volume.backend()) {
    case VolumeBackend::tmpfs:
      return *tmpfs_;
    case VolumeBackend::apfs:
      return *apfs_;
    case VolumeBackend::hfsplus:
      return *hfsplus_;
  }
  return *tmpfs_;
}

PathValidationError::PathValidationError(Case c) : RAMDiskError(describe(c)), case_(std::move(c)) {}

}  // namespace kelvane
