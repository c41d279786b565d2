// What the two disk-image backends (apfs, hfsplus) share. They make a RAM
// disk with the system tools as the invoking user: hdiutil attaches an empty
// ram:// image, diskutil formats it and mounts its volume over the folder.
// Nothing is remembered between operations: a volume's device is found
// again from `hdiutil info -plist`, by the volume's mount path.
//
// A volume's contents can be kept between mounts as a sparse snapshot image
// (<container>/latest-content/snapshot.sparseimage): the helper writes it,
// and a mount copies it into the new RAM disk with ditto before the helper
// mounts the RAM disk over the folder.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/services/disk_image_error.h"
#include "core/services/volume_service.h"
#include "core/services/xpc_transport.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/volume.h"
#include "platform/process_runner.h"

namespace kelvane {

// One entry of an attached image's "system-entities" in `hdiutil info
// -plist`: a missing or non-string value is absent.
struct RAMDiskEntity {
  std::optional<std::string> devEntry;    // "dev-entry", e.g. /dev/disk5s1
  std::optional<std::string> mountPoint;  // "mount-point"
  bool operator==(const RAMDiskEntity&) const = default;
};

class DiskImageServiceBase : public VolumeService {
 public:
  static constexpr const char* hdiutilPath = "/usr/bin/hdiutil";
  static constexpr const char* diskutilPath = "/usr/sbin/diskutil";
  static constexpr const char* dittoPath = "/usr/bin/ditto";

  // Whether this system has the disk-image tools (hdiutil and diskutil at
  // their paths), without which no disk-image volume can be made or mounted.
  static bool toolsPresent();

  // The helper connection for one call, with its time limit in seconds.
  using HelperTransportFactory = std::function<std::shared_ptr<XPCTransport>(double timeout)>;
  // The live helper of HelperIdentity (RDM_HELPER_SOCKET honoured).
  static HelperTransportFactory liveHelper();

  DiskImageServiceBase(std::shared_ptr<ProcessRunner> runner, MountPointTest isMountPoint,
                       HelperTransportFactory helper = liveHelper())
      : runner_(std::move(runner)),
        isMountPoint_(std::move(isMountPoint)),
        helper_(std::move(helper)) {}

  // A fresh, empty RAM disk at the volume's mount path; when mounting it
  // there fails, the new RAM disk is detached (forced) and the mount's error
  // is the result.
  void mount(const Volume& volume) override;
  // Unmounts by mount path and detaches the whole device; not mounted is
  // success. Busy (files in use) is ResourceBusy with the tool's words.
  void unmount(const Volume& volume) override;
  // The disk-image tools offer no read-only switch for a mounted RAM disk
  // that this program could use: false, nothing is asked for.
  bool setReadOnly(const Volume&, bool) override { return false; }
  // Nor is one asked for the folder beneath.
  std::optional<CoveredFolder> openCoveredFolder(const Volume&) override { return std::nullopt; }
  // The disk-image backends report access as granted without asking.
  bool probeFullDiskAccess() override { return true; }
  // Without a snapshot image, mount. With one: a new RAM disk, the image's
  // contents copied in with ditto, then the helper mounts the RAM disk over
  // the folder (30 s). A failure after the image was attached detaches the
  // new RAM disk (forced) and removes the restore folder.
  void mountRestoringSnapshot(const Volume& volume) override;
  // The helper writes the snapshot image, unmounts and detaches (120 s);
  // then the rclone snapshot folder goes.
  void saveSnapshotAndUnmount(const Volume& volume) override;
  // The helper writes the snapshot image; the volume stays mounted (120 s).
  void savePeriodicSnapshot(const Volume& volume) override;

  // The shared steps.
  // Runs a tool; a non-zero exit is CommandFailed ("<tool> <args...>").
  ProcessResult runTool(const std::string& executable,
                        const std::vector<std::string>& arguments) const;
  // "/dev/disk6s1" gives "/dev/disk6"; anything else stays as it is.
  static std::string wholeDisk(const std::string& device);
  // The system entities of the attached ram:// images, in order.
  std::vector<RAMDiskEntity> attachedRAMDiskEntities() const;
  std::string wholeDeviceForMountPath(const std::string& mountPath) const;
  std::string volumeDeviceForMountPath(const std::string& mountPath) const;
  std::string mountPointForVolumeDevice(const std::string& volumeDevice) const;
  // Attaches ram://<sectors>, formats it, finds its volume: (whole device,
  // volume device). Nothing is detached on failure here.
  std::pair<std::string, std::string> createRAMDisk(const Volume& volume) const;
  void mountVolumeDevice(const std::string& volumeDevice, const std::string& mountPath,
                         bool nobrowse) const;
  // hdiutil detach DEVICE -force; every failure is ignored.
  void forceDetach(const std::string& wholeDevice) const;

  // The 512-byte sectors of a volume's size; throws VolumeSizeError when
  // they do not fit 64 bits.
  static std::int64_t sectorsOf(const VolumeSize& size);
  // The first word of the first line of `hdiutil attach` output that starts
  // with /dev/disk; UnexpectedOutput when there is none.
  std::string firstDeviceEntry(const std::string& output) const;

 protected:
  // What each backend supplies.
  virtual std::vector<std::string> eraseArguments(const Volume& volume,
                                                  const std::string& device) const = 0;
  virtual std::string resolveVolumeDevice(const std::string& wholeDevice) const = 0;
  // Must throw the backend's own error type with `c`.
  virtual void throwBackendError(DiskImageBackendError::Case c) const = 0;
  [[noreturn]] void fail(DiskImageBackendError::Case c) const {
    throwBackendError(std::move(c));
    std::abort();  // a backend that does not throw is a programming error
  }

  const std::shared_ptr<ProcessRunner>& runner() const { return runner_; }

 private:
  // One helper call with a (code, message) reply; throws HelperError.
  void askHelper(const protocol::HelperCall& call, double timeout) const;

  std::shared_ptr<ProcessRunner> runner_;
  MountPointTest isMountPoint_;
  HelperTransportFactory helper_;
};

// A backend reporting through its own error type `Error`.
template <class Error>
class DiskImageBackend : public DiskImageServiceBase {
 public:
  using DiskImageServiceBase::DiskImageServiceBase;

 protected:
  void throwBackendError(DiskImageBackendError::Case c) const override {
    throw Error(std::move(c));
  }
};

class APFSVolumeService final : public DiskImageBackend<APFSBackendError> {
 public:
  using DiskImageBackend::DiskImageBackend;

  // erasevolume APFS|APFSX <displayName> <device>
  std::vector<std::string> eraseArguments(const Volume& volume,
                                          const std::string& device) const override;
  // The first volume of the APFS container whose physical store is the RAM
  // disk, from `diskutil apfs list -plist`, without "/dev/" (disk6s1).
  std::string resolveVolumeDevice(const std::string& wholeDevice) const override;
};

class HFSPlusVolumeService final : public DiskImageBackend<HFSPlusBackendError> {
 public:
  using DiskImageBackend::DiskImageBackend;

  // erasevolume HFS+|HFSX <displayName> <device>
  std::vector<std::string> eraseArguments(const Volume& volume,
                                          const std::string& device) const override;
  // The first attached entity that is the RAM disk or one of its slices,
  // with "/dev/" (/dev/disk5 or /dev/disk5s1).
  std::string resolveVolumeDevice(const std::string& wholeDevice) const override;
};

}  // namespace kelvane
