// The helper's disk-image methods: write a snapshot image of a mounted RAM
// disk (and then unmount it and detach its device, or not), and mount an
// attached image's volume over a folder.
//
// What a caller may ask:
// - the snapshot source must be the root of a mount the caller owns (root:
//   any mount), reached without symbolic links;
// - the image must lie below the caller's own support folder, reached
//   without symbolic links, and must not itself be a link; missing folders on
//   the way are made as the caller, private to it (0700);
// - a disk-image volume is mounted only on a folder the caller owns (root:
//   any), made as the caller when missing, and only from a /dev/ device.
// Paths are pinned once; the mount and unmount act on the pinned folders.
//
// Which identity runs what: hdiutil create and hdiutil detach, and
// diskutil's unmount of the device, run as the caller, so they read, write
// and detach only what the caller could itself; the image it writes is
// private to the caller (umask 077). Only diskutil mount runs as root, and
// it gets the pinned folder as /proc/<helper>/fd/<n>, never the path again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "helper/helper_tools.h"
#include "helper/peer_credentials.h"
#include "platform/mount_system.h"
#include "protocol/helper_protocol.h"

namespace kelvane::helper {

class DiskImageMethods {
 public:
  static constexpr const char* hdiutilPath = "/usr/bin/hdiutil";
  static constexpr const char* diskutilPath = "/usr/sbin/diskutil";

  // Where a user's support folder is, by uid; nullopt when it has none.
  using SupportFolderLookup = std::function<std::optional<std::filesystem::path>(uid_t)>;

  DiskImageMethods(std::shared_ptr<HelperToolRunner> tools, SupportFolderLookup supportFolderOf)
      : tools_(std::move(tools)), supportFolderOf_(std::move(supportFolderOf)) {}

  // Writes the image (hdiutil create -srcfolder M -format UDSP -ov D),
  // unmounts M and, whatever the unmount did, detaches the whole device.
  // The unmount's error wins over the detach's.
  protocol::CodeReply saveSnapshot(const protocol::SaveSnapshotCall& call,
                                   const PeerCredentials& peer) const;
  // Writes the image; the volume stays mounted.
  protocol::CodeReply savePeriodicSnapshot(const protocol::SavePeriodicSnapshotCall& call,
                                           const PeerCredentials& peer) const;
  // diskutil unmount DEVICE (result ignored), then
  // diskutil mount [nobrowse] -mountPoint <pinned folder> DEVICE.
  protocol::CodeReply mountDiskImage(const protocol::MountDiskImageCall& call,
                                     const PeerCredentials& peer) const;

 private:
  // What both saves share: the checks on the source and the image path
  // (the source is left pinned in `source`), the image folder, and hdiutil
  // create. The reply that ends the call, or nullopt when all went well.
  std::optional<protocol::CodeReply> checkAndWriteImage(const char* method,
                                                        const std::string& mountPath,
                                                        const std::string& dmgPath,
                                                        const PeerCredentials& peer,
                                                        PinnedDirectory& source) const;

  std::shared_ptr<HelperToolRunner> tools_;
  SupportFolderLookup supportFolderOf_;
};

}  // namespace kelvane::helper
