// How everything mounts, unmounts and snapshots a volume, whatever makes its
// RAM disk. One implementation per backend; BackendRoutingVolumeService
// picks the one that matches the volume.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/services/covered_folder.h"
#include "core/volume/volume.h"
#include "platform/errors.h"

namespace kelvane {

// Each operation blocks until done and throws the implementation's own
// errors.
class VolumeService {
 public:
  virtual ~VolumeService() = default;
  // A new, empty RAM disk of the volume's size at its mount path.
  virtual void mount(const Volume& volume) = 0;
  // Unmounts without saving; the content is lost. Not mounted: success.
  virtual void unmount(const Volume& volume) = 0;
  // Like mount, restoring the backend's disk-image snapshot where it keeps
  // one (tmpfs does not: its content is restored by the sync workflow).
  virtual void mountRestoringSnapshot(const Volume& volume) = 0;
  // Makes the mounted RAM disk read-only, so that no write can start on it
  // any more, or writable again. Returns false, changing nothing, when the
  // backend cannot. Throws when refused, as while a file on it is open for
  // writing (see protocol::kOpenForWriting).
  virtual bool setReadOnly(const Volume& volume, bool readOnly) = 0;
  // Gives the mounted RAM disk `size`, keeping its content. Returns false,
  // changing nothing, when the backend cannot while it is mounted (a disk
  // image is fixed in size). Throws when refused, as when it holds more.
  virtual bool resize(const Volume& volume, const VolumeSize& size) {
    (void)volume;
    (void)size;
    return false;
  }
  // The folder that the mounted RAM disk covers, reachable at a path of its
  // own while the RAM disk stays mounted, until the result goes. nullopt
  // when the backend cannot. Throws when refused.
  virtual std::optional<CoveredFolder> openCoveredFolder(const Volume& volume) = 0;
  // Whether the privileged side holds Full Disk Access.
  virtual bool probeFullDiskAccess() = 0;
  // Saves the disk-image snapshot, then unmounts and detaches. tmpfs: nothing.
  virtual void saveSnapshotAndUnmount(const Volume& volume) = 0;
  // Saves the disk-image snapshot and stays mounted. tmpfs: nothing.
  virtual void savePeriodicSnapshot(const Volume& volume) = 0;
};

// Forwards each call to the service of the volume's backend, unchanged;
// probeFullDiskAccess, which has no volume, goes to the tmpfs service (the
// helper). Adds no errors and no logging.
class BackendRoutingVolumeService final : public VolumeService {
 public:
  BackendRoutingVolumeService(std::shared_ptr<VolumeService> tmpfs,
                              std::shared_ptr<VolumeService> apfs,
                              std::shared_ptr<VolumeService> hfsplus)
      : tmpfs_(std::move(tmpfs)), apfs_(std::move(apfs)), hfsplus_(std::move(hfsplus)) {}

  void mount(const Volume& v) override { serviceFor(v).mount(v); }
  void unmount(const Volume& v) override { serviceFor(v).unmount(v); }
  void mountRestoringSnapshot(const Volume& v) override { serviceFor(v).mountRestoringSnapshot(v); }
  bool setReadOnly(const Volume& v, bool readOnly) override {
    return serviceFor(v).setReadOnly(v, readOnly);
  }
  bool resize(const Volume& v, const VolumeSize& size) override {
    return serviceFor(v).resize(v, size);
  }
  std::optional<CoveredFolder> openCoveredFolder(const Volume& v) override {
    return serviceFor(v).openCoveredFolder(v);
  }
  bool probeFullDiskAccess() override { return tmpfs_->probeFullDiskAccess(); }
  void saveSnapshotAndUnmount(const Volume& v) override { serviceFor(v).saveSnapshotAndUnmount(v); }
  void savePeriodicSnapshot(const Volume& v) override { serviceFor(v).savePeriodicSnapshot(v); }

 private:
  VolumeService& serviceFor(const Volume& volume);

  std::shared_ptr<VolumeService> tmpfs_, apfs_, hfsplus_;
};

// Why a folder cannot become a mount point, for front ends that check a
// folder before registering it.
struct PathValidationErrorCases {
  struct AlreadyMounted {
    std::string path;
    bool operator==(const AlreadyMounted&) const = default;
    std::string describe() const { return path + " is already in use as a mount point."; }
  };
  struct DuplicateOfExistingVolume {
    std::string path;
    bool operator==(const DuplicateOfExistingVolume&) const = default;
    std::string describe() const { return path + " is already in use as a mount point."; }
  };
  struct ParentMissing {
    bool operator==(const ParentMissing&) const = default;
    std::string describe() const { return "The parent directory does not exist."; }
  };
  struct NonDirectory {
    bool operator==(const NonDirectory&) const = default;
    std::string describe() const { return "The chosen path is not a directory."; }
  };
  struct ReservedLocation {
    bool operator==(const ReservedLocation&) const = default;
    std::string describe() const;
  };
  struct AncestorIsMountPoint {
    bool operator==(const AncestorIsMountPoint&) const = default;
    std::string describe() const {
      return "The chosen path is nested inside another mounted volume.";
    }
  };
  struct ContainsMountPoint {
    bool operator==(const ContainsMountPoint&) const = default;
    std::string describe() const { return "The chosen path contains another mounted volume."; }
  };
};

class PathValidationError
    : public CaseError<PathValidationErrorCases, PathValidationErrorCases::AlreadyMounted,
                       PathValidationErrorCases::DuplicateOfExistingVolume,
                       PathValidationErrorCases::ParentMissing,
                       PathValidationErrorCases::NonDirectory,
                       PathValidationErrorCases::ReservedLocation,
                       PathValidationErrorCases::AncestorIsMountPoint,
                       PathValidationErrorCases::ContainsMountPoint> {
 public:
  using CaseError::CaseError;
};

}  // namespace kelvane
