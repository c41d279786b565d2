// What KelvaneHelper does for one call, on behalf of the user at the other
// end of the connection. Every call gets exactly one reply; refusals are
// replies with code 1 whose message names the path and the reason.
//
// Who the caller is comes from the connection (SO_PEERCRED) and nothing
// else. A caller other than root may mount only on a directory it owns and
// reaches without symbolic links, on ordinary storage, may have missing
// folders created only where it could create them itself, may hold at most
// kMaxMountsPerUser RAM disks, and may unmount or make read-only only a RAM
// disk the helper mounted for it. Nobody mounts in a reserved location (macOS sandbox
// trees, Linux system trees), over a RAM disk, or with a size above the
// machine's memory and swap; nobody unmounts a mount that has another
// inside it. Root may mount anywhere else and unmount any tmpfs. The rules
// are in caller_paths.h and mount_rules.h; the disk-image methods have
// rules of their own (disk_image_methods.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "helper/attachments.h"
#include "helper/call_locks.h"
#include "helper/caller_paths.h"
#include "helper/disk_image_methods.h"
#include "helper/full_disk_access_probe.h"
#include "helper/helper_tools.h"
#include "helper/peer_credentials.h"
#include "helper/refusal.h"
#include "platform/mount_table.h"
#include "platform/unique_fd.h"
#include "protocol/helper_protocol.h"
#include "protocol/support_folder.h"

namespace kelvane::helper {

// The macOS mount_tmpfs arguments for a mount: -s <S>m [-o nobrowse] <P>.
// Linux mounts with system calls instead; the list is what the helper logs.
std::vector<std::string> mountTmpfsArguments(std::int64_t sizeInMB, bool nobrowse,
                                             const std::string& mountPath);

// The reply to a mount the kernel refused: a denial (EPERM, EACCES) names
// the path and the reason, like every refusal; anything else is
// "mount_tmpfs failed (exit <errno>): <text>". Both are code 1: Linux has no
// Full Disk Access to ask for.
Refusal mountFailure(const std::string& path, const SystemError& error);

class RAMDiskHelperService {
 public:
  struct Options {
    // Tests only: wait this long after the mount point is pinned and
    // checked, so that a test can swap the path meanwhile.
    std::chrono::milliseconds pauseAfterPin{0};
    // The tools of the disk-image methods, and where each user's snapshot
    // images may go.
    std::shared_ptr<HelperToolRunner> tools = std::make_shared<LiveHelperToolRunner>();
    DiskImageMethods::SupportFolderLookup supportFolderOf = supportfolder::defaultOf;
    std::vector<std::string> fullDiskAccessSentinels = helper::fullDiskAccessSentinels();
    ToolLimits toolLimits;
  };

  explicit RAMDiskHelperService(Options options)
      : options_(options),
        diskImages_(options.tools, options.supportFolderOf, locks_, options.toolLimits) {}

  // What a call leaves in place after its reply until the caller lets go
  // of the connection; undone when destroyed.
  class Lease {
   public:
    virtual ~Lease() = default;
  };
  // The reply to `call`, as the JSON object that goes on the wire, and what
  // it leaves in place, if anything.
  struct Response {
    nlohmann::json reply;
    std::unique_ptr<Lease> lease;
  };
  Response handle(const protocol::HelperCall& call, const PeerCredentials& peer) const;

  protocol::MountReply mount(const protocol::MountRequest& request,
                             const PeerCredentials& peer) const;
  protocol::CodeReply unmount(const std::string& mountPath, const PeerCredentials& peer) const;
  // Makes the RAM disk read-only or writable again, authorised as unmount
  // is: its file system as a whole, or, while a deleted file on it is still
  // open somewhere, its mount alone. Refused with protocol::kOpenForWriting
  // while a file on it is open for writing, and when nothing is mounted
  // there.
  protocol::CodeReply setReadOnly(const std::string& mountPath, bool readOnly,
                                  const PeerCredentials& peer) const;
  // Gives the RAM disk a new size, authorised as unmount is, under the
  // size rules of a mount; refused when it holds more than the new size.
  protocol::CodeReply resize(const std::string& mountPath, std::int64_t sizeInMB,
                             const PeerCredentials& peer) const;
  // Attaches the folder that the caller's RAM disk at `mountPath` covers
  // (see platform/covered_folder.h) at `attachPath`, authorised as unmount
  // is: the folder must be the caller's, directly beneath, with nothing
  // mounted inside it, and `attachPath` must pass a mount point's checks
  // and lie outside every RAM disk. The lease detaches it.
  Response openCoveredFolder(const std::string& mountPath, const std::string& attachPath,
                             const PeerCredentials& peer) const;

 private:
  // A folder beneath left attached at the caller's `attachPath` by a helper
  // that died during a save (a bind of one of the caller's folders that no
  // connection of this helper holds), detached; false when there is none
  // there, or it cannot be.
  bool detachedLeftover(const PinnedDirectory& target, const DirectoryFacts& facts,
                        const std::vector<MountEntry>& table, const std::string& attachPath,
                        const PeerCredentials& peer) const;

  // Where the folder beneath goes: a folder of the caller's at
  // `attachPath` that could take a RAM disk, outside every RAM disk and
  // every attached folder, with nothing mounted on it. Throws Refusal.
  PinnedDirectory attachTarget(const PathUse& at, const std::string& attachPath,
                               const PeerCredentials& peer,
                               const std::vector<MountEntry>& table) const;

  Options options_;
  std::shared_ptr<CallLocks> locks_ = std::make_shared<CallLocks>();
  std::shared_ptr<Attachments> attachments_ = std::make_shared<Attachments>();
  DiskImageMethods diskImages_;
};

}  // namespace kelvane::helper
