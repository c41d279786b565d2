/*
 * Turns volume operations into calls to the helper through the transport, and the helper's replies
 * into return values or exceptions. A size is converted to megabytes before a call is built, the
 * reply is read as the type that belongs to the call, and a message in the reply means failure.
 * The methods keep no state between calls apart from the transport.
 */
#include "core/services/xpc_volume_service.h"

#include <filesystem>

#include "core/services/helper_error.h"
#include "core/volume/sync_container_layout.h"
#include "platform/system_error.h"

namespace kelvane {

VolumeSizeError::VolumeSizeError(const VolumeSize& size)
    : RAMDiskError("The size " + size.displayText() + " is too large for a RAM disk.") {}

void XPCVolumeService::mount(const Volume& volume) {
  const auto sizeInMB = volume.size().sizeInMB();
  // Stops before any request is sent, and makes the dereference below valid.
  if (!sizeInMB) throw VolumeSizeError(volume.size());
  const protocol::MountCall call{
      {*sizeInMB, volume.mountPath(), volume.displayName(), volume.options().nobrowse}};
  const auto reply = std::get<protocol::MountReply>(transport_->perform(call));
  if (reply.message) throw HelperError::fromReply(reply.code, *reply.message);
}

void requireSuccessfulReply(const protocol::HelperReply& reply) {
  const auto& r = std::get<protocol::CodeReply>(reply);
  if (r.message) throw HelperError::fromReply(r.code, *r.message);
}

void XPCVolumeService::unmount(const Volume& volume) {
  requireSuccessfulReply(transport_->perform(protocol::UnmountCall{volume.mountPath()}));
}

bool XPCVolumeService::setReadOnly(const Volume& volume, bool readOnly) {
  requireSuccessfulReply(
      transport_->perform(protocol::SetReadOnlyCall{volume.mountPath(), readOnly}));
  // Reached only when the reply carried no message; a failure leaves as an exception, never as
  // false.
  return true;
}

bool XPCVolumeService::resize(const Volume& volume, const VolumeSize& size) {
  const auto sizeInMB = size.sizeInMB();
  if (!sizeInMB) throw VolumeSizeError(size);
  requireSuccessfulReply(transport_->perform(protocol::ResizeCall{volume.mountPath(), *sizeInMB}));
  return true;
}

std::optional<CoveredFolder> XPCVolumeService::openCoveredFolder(const Volume& volume) {
  // Held here until the return, so a throw below drops it, and only success hands it to the
  // CoveredFolder.
  UniqueFd connection;
  const auto reply = std::get<protocol::MountReply>(
      transport_->performHolding(protocol::OpenCoveredFolderCall{volume.mountPath()}, connection));
  if (reply.message) throw HelperError::fromReply(reply.code, *reply.message);
  if (!reply.mountedPath) {
    throw HelperError(
        HelperError::TransportFailure{"the helper did not say where it attached the folder"});
  }
  return CoveredFolder(*reply.mountedPath, std::move(connection));
}

bool XPCVolumeService::probeFullDiskAccess() {
  const auto reply =
      std::get<protocol::ProbeReply>(transport_->perform(protocol::ProbeFullDiskAccessCall{}));
  if (reply.message) throw HelperError(HelperError::TransportFailure{*reply.message});
  // False is a real answer here, since a probe that failed has already thrown.
  return reply.granted;
}

}  // namespace kelvane
