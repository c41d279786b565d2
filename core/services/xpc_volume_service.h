// The tmpfs backend: every operation is one call to the helper.
#pragma once

#include <memory>

#include "core/services/volume_service.h"
#include "core/services/xpc_transport.h"

namespace kelvane {

// A volume whose size in MB does not fit 64 bits cannot be sent.
class VolumeSizeError : public RAMDiskError {
 public:
  explicit VolumeSizeError(const VolumeSize& size);
};

// For the CodeReply of a call: nothing when the message is absent, else
// throws the HelperError of (code, message).
void requireSuccessfulReply(const protocol::HelperReply& reply);

class XPCVolumeService final : public VolumeService {
 public:
  explicit XPCVolumeService(std::shared_ptr<XPCTransport> transport)
      : transport_(std::move(transport)) {}

  // mountWithRequest:reply: with the volume's size in MB, mount path,
  // display name and nobrowse option. Throws HelperError or VolumeSizeError.
  void mount(const Volume& volume) override;
  // unmountWithMountPath:reply:. Throws HelperError.
  void unmount(const Volume& volume) override;
  // setReadOnlyWithMountPath:readOnly:reply:; always true. Throws HelperError.
  bool setReadOnly(const Volume& volume, bool readOnly) override;
  // resizeWithMountPath:sizeInMB:reply:; always true. Throws HelperError,
  // or VolumeSizeError for a size of no whole number of megabytes.
  bool resize(const Volume& volume, const VolumeSize& size) override;
  // openCoveredFolderWithMountPath:reply:, attached where the helper says,
  // with the connection held. Throws HelperError.
  std::optional<CoveredFolder> openCoveredFolder(const Volume& volume) override;
  // The same as mount: restoring tmpfs content is the sync workflow's job.
  void mountRestoringSnapshot(const Volume& volume) override { mount(volume); }
  // probeFullDiskAccessWithReply:; an undetermined answer is a
  // TransportFailure with the helper's message.
  bool probeFullDiskAccess() override;
  // Nothing to do for tmpfs, and no call is made.
  void saveSnapshotAndUnmount(const Volume&) override {}
  void savePeriodicSnapshot(const Volume&) override {}

 private:
  std::shared_ptr<XPCTransport> transport_;
};

}  // namespace kelvane
