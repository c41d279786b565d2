// The helper's disk-image methods: write a snapshot image of a mounted RAM
// disk (and then unmount it and detach its device, or not), and mount an
// attached image's volume over a folder.
//
// What a caller may ask:
// - the snapshot source must be a RAM disk of the caller's (root: any):
//   a tmpfs the helper mounted for it, or a volume whose device is a block
//   device node the caller owns; reached without symbolic links, and with no
//   other mount inside it when it is to be unmounted;
// - the image must lie below the caller's own support folder, reached
//   without symbolic links, and be a regular file or absent; missing
//   folders on the way are made as the caller, private to it (0700);
// - a disk-image volume is mounted only from a block device node the caller
//   owns (root: any), named by a /dev/ path without links, and only on a
//   folder the caller owns (root: any) outside the reserved locations, on
//   ordinary storage, made as the caller when missing.
// Paths are pinned once; the mount and unmount act on the pinned folders.
//
// Which identity runs what: hdiutil create and hdiutil detach, and
// diskutil's unmount of the device, run as the caller, so they read, write
// and detach only what the caller could itself; the image it writes is
// private to the caller (umask 077). Only diskutil mount runs as root, and
// it gets the pinned folder as /proc/<helper>/fd/<n>, never the path again.
// Every tool of one call shares the call's time limit (ToolLimits). The
// mount, and the unmount after a snapshot, happen under the call's locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "helper/call_locks.h"
#include "helper/caller_paths.h"
#include "helper/helper_tools.h"
#include "helper/peer_credentials.h"
#include "platform/mount_system.h"
#include "platform/mount_table.h"
#include "protocol/helper_protocol.h"

namespace kelvane::helper {

// How long the tools of one call may take together: the time the client
// waits for the call's reply.
struct ToolLimits {
  std::chrono::milliseconds snapshot{120000};
  std::chrono::milliseconds mount{30000};
};

class DiskImageMethods {
 public:
  static constexpr const char* hdiutilPath = "/usr/bin/hdiutil";
  static constexpr const char* diskutilPath = "/usr/sbin/diskutil";

  // Where a user's support folder is, by uid; nullopt when it has none.
  using SupportFolderLookup = std::function<std::optional<std::filesystem::path>(uid_t)>;

  // Whether the mount whose root `fd` is (a tmpfs with the helper's
  // source) is a RAM disk the helper's record holds at `path`, for `uid`
  // (root: for anyone).
  using RecordedRamDisk = std::function<bool(int fd, const std::string& path, uid_t uid)>;

  // Throws Refusal when a RAM disk recorded at `path` was moved away and
  // what `fd` (pinned there) is, is not it (root's calls take any tmpfs
  // and any volume there, so this is what keeps them to what was asked).
  using MovedAwayCheck = std::function<void(const PathUse& use, const std::string& path,
                                            const PeerCredentials& peer, int fd)>;

  // `locks` are shared with the tmpfs methods (call_locks.h).
  DiskImageMethods(
      std::shared_ptr<HelperToolRunner> tools, SupportFolderLookup supportFolderOf,
      std::shared_ptr<CallLocks> locks = std::make_shared<CallLocks>(),
      ToolLimits limits = ToolLimits(),
      RecordedRamDisk isRecorded = [](int, const std::string&, uid_t) { return true; },
      MovedAwayCheck requireNotMovedAway = [](const PathUse&, const std::string&,
                                              const PeerCredentials&, int) {})
      : tools_(std::move(tools)),
        supportFolderOf_(std::move(supportFolderOf)),
        locks_(std::move(locks)),
        limits_(limits),
        isRecorded_(std::move(isRecorded)),
        requireNotMovedAway_(std::move(requireNotMovedAway)) {}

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
  using Deadline = std::chrono::steady_clock::time_point;
  // What both saves share: the checks on the source and the image path
  // (the source is left pinned in `source`), the image folder, and hdiutil
  // create. Throws Refusal; returns the failure of hdiutil create, if any.
  std::optional<protocol::CodeReply> checkAndWriteImage(
      const std::string& mountPath, const std::string& dmgPath, const PeerCredentials& peer,
      bool willUnmount, Deadline deadline, PinnedDirectory& source, DirectoryFacts& facts) const;
  ProcessResult runTool(const char* tool, const std::vector<std::string>& arguments,
                        const std::optional<PeerCredentials>& caller, Deadline deadline) const;

  // Whether `entry` (at `path`) is a volume that mountDiskImage mounted
  // there for `uid`.
  bool mountedHere(const MountEntry& entry, const std::string& path, uid_t uid) const;

  std::shared_ptr<HelperToolRunner> tools_;
  SupportFolderLookup supportFolderOf_;
  std::shared_ptr<CallLocks> locks_;
  ToolLimits limits_;
  RecordedRamDisk isRecorded_;
  MovedAwayCheck requireNotMovedAway_;
  // The volumes mountDiskImage mounted (until a save unmounts them), by the
  // mount's id and device: a save takes nothing else, not a bind of one
  // nor a mount another call or a rename brought to the path. Kept in
  // memory: after a restart a volume must be mounted again to be saved.
  struct MountedVolume {
    uid_t owner;
    std::string path;  // as the mount table writes it
  };
  mutable std::mutex mountedMutex_;
  mutable std::map<std::pair<std::uint64_t, std::uint64_t>, MountedVolume> mounted_;
};

}  // namespace kelvane::helper
