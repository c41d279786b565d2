// What KelvaneHelper does for one call, on behalf of the user at the other
// end of the connection. Every call gets exactly one reply; refusals are
// replies with code 1 whose message names the path and the reason.
//
// Who the caller is comes from the connection (SO_PEERCRED) and nothing
// else. A caller other than root may mount only on a directory it owns and
// reaches without symbolic links, on ordinary storage, may have missing
// folders created only where it could create them itself, may hold at most
// kMaxMountsPerUser RAM disks within its memory budget (memory_budget.h),
// and may unmount, freeze, resize or look beneath only a RAM disk that the
// helper's own record (mount_ledger.h) says it mounted for it: found by
// the mount's id, never by a name, source or owner. Nobody mounts in a
// reserved location (macOS sandbox trees, Linux system trees), over a RAM
// disk, or with a size above the machine's memory and swap; nobody
// unmounts a mount that has another inside it. Root may mount anywhere
// else and unmount or freeze any tmpfs. The rules are in caller_paths.h
// and mount_rules.h; the disk-image methods have rules of their own
// (disk_image_methods.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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
#include "helper/memory_budget.h"
#include "helper/mount_ledger.h"
#include "helper/mounts_under_way.h"
#include "helper/peer_credentials.h"
#include "helper/refusal.h"
#include "helper/released_ram_disks.h"
#include "helper/run_directory.h"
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

struct OwnRamDisk;

class RAMDiskHelperService {
 public:
  struct Options {
    // Tests only: wait this long after the mount point is pinned and
    // checked, so that a test can swap the path meanwhile.
    std::chrono::milliseconds pauseAfterPin{0};
    // Tests only: the helper kills itself (SIGKILL) at this step, to show
    // what a crash there leaves: "mounted", right after a RAM disk is
    // attached; "resized", right after a RAM disk took its new size.
    std::string crashAt;
    // The tools of the disk-image methods, and where each user's snapshot
    // images may go.
    std::shared_ptr<HelperToolRunner> tools = std::make_shared<LiveHelperToolRunner>();
    DiskImageMethods::SupportFolderLookup supportFolderOf = supportfolder::defaultOf;
    std::vector<std::string> fullDiskAccessSentinels = helper::fullDiskAccessSentinels();
    ToolLimits toolLimits;
    // The mount record and the attach points (run_directory.h), and the
    // file that may set a user's memory budget.
    std::filesystem::path runDirectory = kDefaultRunDirectory;
    std::filesystem::path configFile = kDefaultConfigFile;
    // The inotify descriptor of the helper before this one, handed down by
    // systemd's descriptor store (released_ram_disks.h), or -1.
    int keptReleasedWatch = -1;
  };

  // Makes or checks the run directory, takes on the RAM disks an earlier
  // helper without a record mounted, and forgets what is gone (detaching
  // what it had attached beneath a RAM disk since unmounted). Throws
  // SystemError when the run directory cannot be used.
  explicit RAMDiskHelperService(Options options);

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
  // is: its file system as a whole, through every mount of it. Refused with
  // protocol::kOpenForWriting while a file on it is open for writing
  // through this mount, with protocol::kOpenElsewhere while the file system
  // is busy only elsewhere, and when nothing is mounted there.
  protocol::CodeReply setReadOnly(const std::string& mountPath, bool readOnly,
                                  const PeerCredentials& peer) const;
  // Gives the RAM disk a new size, authorised as unmount is, under the
  // size rules of a mount; refused when it holds more than the new size.
  protocol::CodeReply resize(const std::string& mountPath, std::int64_t sizeInMB,
                             const PeerCredentials& peer) const;
  // Attaches the folder that the caller's RAM disk at `mountPath` covers
  // (see platform/covered_folder.h) where the helper chooses, in the
  // caller's folder of the run directory, and replies with that path as
  // the mounted path. Authorised as resize is; the folder must be the very
  // one the RAM disk was mounted on (device and inode), the caller's,
  // with nothing mounted inside it. The lease detaches it.
  Response openCoveredFolder(const std::string& mountPath, const PeerCredentials& peer) const;

  // The descriptor to keep for the helper after this one
  // (Options::keptReleasedWatch), under the name kReleasedWatchName.
  int releasedWatchDescriptor() const { return released_->descriptor(); }
  static constexpr const char* kReleasedWatchName = "released-watch";

 private:
  // The RAM disks of the record still mounted; the others forgotten, what
  // was attached beneath them detached.
  std::vector<LedgerEntry> liveRamDisks(const std::vector<MountEntry>& table) const;
  // Detaches what is mounted in the attach points without a record of it:
  // an attach whose helper was killed before it recorded it (only the
  // helper mounts there). Else the attach point would refuse every later
  // attach of that RAM disk, and the copy stay until the next boot.
  void detachUnrecordedAttachments(const std::vector<MountEntry>& table) const;
  // Refuses (Refusal) when a RAM disk of the caller's (for root, anyone's
  // unless `found`, what is at `path` now, is the one recorded there)
  // recorded at `path` has moved elsewhere with its folder, or, when the
  // call is `acting` on what it found (nothing, or `found`), is there now
  // although the call found something else: its folder went and came back.
  void requireNotMovedAway(const PathUse& use, const std::string& path, const PeerCredentials& peer,
                           const std::optional<LedgerEntry>& found, bool acting) const;
  // The caller's RAM disk at `path` (see OwnRamDisk in the .cc), refused
  // when the one recorded there has moved away and something else, or
  // nothing, is there now.
  std::optional<OwnRamDisk> ramDiskAt(const PathUse& use, const std::string& path,
                                      const PeerCredentials& peer) const;
  // Detaches what `entry` says was attached beneath its RAM disk, unless a
  // connection of this helper holds it; the record then says nothing is.
  void takeBackAttachment(LedgerEntry& entry) const;
  // The caller's account may have a RAM disk of `bytes` more: one more
  // than it has (unless `replacing` the size of one of them, for a resize)
  // within kMaxMountsPerUser, and their sizes together within its memory
  // budget. Throws Refusal.
  void requireRoomFor(const PathUse& use, const PeerCredentials& peer, std::uint64_t bytes,
                      const std::vector<MountEntry>& table, std::uint64_t replacing = 0) const;
  // Whether the folder open at `fd` lies in a folder beneath a RAM disk
  // that the helper attached (its own connections' or an earlier helper's).
  bool isInAttachment(int fd, const DirectoryFacts& facts) const;
  // Options::crashAt.
  void crashPoint(const char* step) const;

  Options options_;
  std::shared_ptr<CallLocks> locks_ = std::make_shared<CallLocks>();
  std::shared_ptr<Attachments> attachments_ = std::make_shared<Attachments>();
  std::shared_ptr<RunDirectory> run_;
  std::shared_ptr<MountLedger> ledger_;
  std::shared_ptr<ReleasedRamDisks> released_;
  std::shared_ptr<MountsUnderWay> underWay_ = std::make_shared<MountsUnderWay>();
  DiskImageMethods diskImages_;
};

}  // namespace kelvane::helper
