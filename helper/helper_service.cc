/*
 * Carries out the helper's calls on tmpfs RAM disks for the user named by the peer credentials,
 * and hands disk-image calls on to diskImages_. An operation that changes a mount pins the path to
 * an open directory, takes call locks, reads the mount table under them, makes its checks, and
 * then acts through the descriptor. Checks report by throwing Refusal, which each operation turns
 * into its reply. The calls on an existing RAM disk share one authorisation step, ownRamDiskAt.
 * Opening a covered folder also hands back a lease, whose destruction detaches the folder again.
 */
#include "helper/helper_service.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "helper/attachments.h"
#include "helper/caller_paths.h"
#include "helper/helper_log.h"
#include "helper/mount_rules.h"
#include "helper/uid_accounts.h"
#include "platform/covered_folder.h"
#include "platform/errors.h"
#include "platform/memory_info.h"
#include "platform/mount_system.h"
#include "platform/system_error.h"
#include "protocol/platform_texts.h"

namespace kelvane::helper {
namespace {

using protocol::CodeReply;
using protocol::HelperErrorCode;
using protocol::MountReply;

// The size in bytes, refused when it is below 1 MB or more than the
// machine could ever hold (the kernel's own arithmetic would wrap a larger
// one into an unlimited tmpfs).
std::uint64_t checkedSize(const PathUse& use, std::int64_t sizeInMB) {
  // Zero and negative counts are refused first, so the conversion to bytes sees only positive
  // ones. An empty conversion result is treated as too large, and a size equal to memory plus swap
  // is accepted. The limit in the message is rounded down: 1572864 bytes reads as 1 MB.
  if (sizeInMB < 1) throw refuse(use.what, "the size must be at least 1 MB");
  const std::uint64_t available = memoryAndSwapBytes();
  const std::optional<std::uint64_t> bytes = megabytesInBytes(sizeInMB);
  if (!bytes || *bytes > available) {
    throw refuse(use.what, "the size of " + std::to_string(sizeInMB) +
                               " MB is larger than this machine's memory and swap (" +
                               std::to_string(available / 1048576) + " MB)");
  }
  return *bytes;
}

}  // namespace

Refusal mountFailure(const std::string& path, const SystemError& error) {
  if (error.code() == EPERM || error.code() == EACCES) {
    return Refusal{HelperErrorCode::failure,
                   PlatformTexts::mountDenied(path, error.description()).onLinux};
  }
  // The number after "exit" is the errno: ENOMEM, 12 on Linux, gives "mount_tmpfs failed (exit
  // 12): " and then the error's text.
  return Refusal{
      HelperErrorCode::failure,
      "mount_tmpfs failed (exit " + std::to_string(error.code()) + "): " + error.description()};
}

// For a size of 512, nobrowse set and the path /a/disk, the list is -s, 512m, -o, nobrowse,
// /a/disk. Without nobrowse the two middle arguments are left out and the path is still last.
std::vector<std::string> mountTmpfsArguments(std::int64_t sizeInMB, bool nobrowse,
                                             const std::string& mountPath) {
  std::vector<std::string> arguments = {"-s", std::to_string(sizeInMB) + "m"};
  if (nobrowse) {
    arguments.push_back("-o");
    arguments.push_back("nobrowse");
  }
  arguments.push_back(mountPath);
  return arguments;
}

// Checks twice: once before any folder is created, and again under the locks, because the mount
// table may change while the call waits. Only a Refusal becomes a reply here, so an error of the
// mount itself is turned into one first.
MountReply RAMDiskHelperService::mount(const protocol::MountRequest& request,
                                       const PeerCredentials& peer) const {
  const std::string& path = request.mountPath;
  logInfo("mount called: path=" + path + " size=" + std::to_string(request.sizeInMB) +
          "m nobrowse=" + (request.nobrowse ? "1" : "0") + " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot mount RAM disk at " + path,
                    "Failed to create mount point directory " + path};
  try {
    // Comes before pinFor, which may create folders, so that nothing is created in a reserved
    // location.
    requireNoReservedLocation(path, peer);
    requirePlainPath(use, path);
    const std::uint64_t bytes = checkedSize(use, request.sizeInMB);
    requireRoomForAnotherMount(use, peer, mountTableFor(use));  // before folders are made
    // From here on the descriptor stands for the directory, whatever the path comes to name. The
    // mount goes onto this descriptor.
    const PinnedDirectory pinned = pinFor(use, peer, path, /*createMissing=*/true);
    const DirectoryFacts facts = factsFor(use, pinned, path);
    if (options_.pauseAfterPin.count() > 0) std::this_thread::sleep_for(options_.pauseAfterPin);

    // The key is the RAM disk that the folder lies in, if there is one. ownRamDiskAt locks by the
    // mount id of its own disk, so a mount inside a disk and a call on that disk use the same key.
    // The locks are held to the end of the try block, past the mount.
    const auto held = lockOrRefuse(*locks_, use, peer, ramDiskHolding(facts, mountTableFor(use)));
    // Read again now that the locks are held; the readings above may be out of date.
    const auto table = mountTableFor(use);
    requireMountPoint(use, facts, peer, table);
    if (attachments_->holds(facts.mountId)) {
      // Its detach at the end of the save would take the RAM disk along.
      throw refuse(use.what, "it is inside a folder beneath a RAM disk, attached for a save");
    }
    // The path may have been swapped since it was pinned, so it is compared with the pin once
    // more, as late as possible before the mount.
    requireUnchanged(use, path, pinned, facts, table);
    // Counted a second time, as the caller may have gained another mount since the first count.
    requireRoomForAnotherMount(use, peer, table);
    std::string arguments;
    for (const auto& a : mountTmpfsArguments(request.sizeInMB, request.nobrowse, path)) {
      arguments += " " + a;
    }
    try {
      // The caller's uid goes into the mount as its owner; ownRamDiskAt later compares the owner
      // of the disk's root with the peer to decide whose disk it is.
      mountTmpfs(pinned.fd.get(), bytes, peer.uid, peer.gid, path);
    } catch (const SystemError& e) {
      throw mountFailure(path, e);
    }
    logAction("mount_tmpfs" + arguments + " uid=" + std::to_string(peer.uid));
  } catch (const Refusal& refusal) {
    return mountReplyFor("mount", refusal);
  }
  return MountReply{path, static_cast<std::int64_t>(HelperErrorCode::success), std::nullopt};
}

namespace {

// The checks both unmount and setReadOnly make of the RAM disk at `path`:
// a tmpfs the helper mounted for the caller (for root, any tmpfs) with
// nothing mounted inside it, pinned, and its call locks held. nullopt when
// nothing is mounted there. Throws Refusal.
struct OwnRamDisk {
  // Later steps act on this descriptor and do not look the path up again.
  PinnedDirectory pinned;
  DirectoryFacts facts;
  // Keeps the call locks for as long as the struct lives, so a caller must hold on to the struct
  // until its change to the disk is done.
  CallLocks::Held held;
  // Can be empty only for root; any other caller is refused when the table has no line for the
  // disk.
  std::optional<MountEntry> entry;  // its line in the mount table
};
// Has three outcomes: the disk, nullopt when nothing is mounted, or a Refusal. Callers read
// nullopt differently: unmount counts it as success, while the others refuse.
std::optional<OwnRamDisk> ownRamDiskAt(CallLocks& locks, const PathUse& use,
                                       const std::string& path, const PeerCredentials& peer) {
  requirePlainPath(use, path);
  PinnedDirectory pinned;
  try {
    pinned = pinAs(peer, path, /*createMissing=*/false);
  } catch (const SystemError& e) {
    // A path that does not exist has nothing mounted on it, so it is no error here; other failures
    // to pin it are refused.
    if (e.code() == ENOENT) return std::nullopt;
    throw refuse(use.what, reasonFor(e));
  }
  const DirectoryFacts facts = factsFor(use, pinned, path);
  // An ordinary folder inside a RAM disk ends here too, since only the root of a mount counts. No
  // lock has been taken yet.
  if (!facts.isMountRoot) return std::nullopt;
  if (!facts.isTmpfs) throw refuse(use.what, "it is not a tmpfs mount");

  auto held = lockOrRefuse(locks, use, peer, facts.mountId);
  auto table = mountTableFor(use);
  // Looked up by mount id and not by path, so the line found belongs to the pinned mount even if
  // several are stacked at one place.
  const MountEntry* entry = mountNumbered(table, facts.mountId);
  // Being a tmpfs is not enough for an ordinary user: one mounted by something other than the
  // helper is refused even if the caller owns its root.
  if (peer.uid != 0 && (entry == nullptr || !isHelperTmpfs(*entry))) {
    throw refuse(use.what, "it is not a RAM disk that the helper mounted");
  }
  if (peer.uid != 0 && facts.owner != peer.uid) {
    throw refuse(use.what, "the RAM disk belongs to another user");
  }
  requireNothingInside(use, facts, table);
  // The entry points into the local table, which is gone after the return, so the line is copied
  // out.
  std::optional<MountEntry> found;
  if (entry != nullptr) found = *entry;
  return OwnRamDisk{std::move(pinned), facts, std::move(held), std::move(found)};
}

}  // namespace

// Unmounting a path where nothing is mounted succeeds, so a caller may repeat the call without
// getting an error.
CodeReply RAMDiskHelperService::unmount(const std::string& path,
                                        const PeerCredentials& peer) const {
  logInfo("unmount called: path=" + path + " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot unmount " + path, ""};
  try {
    // Stays in scope until after the table is read below, which keeps the locks held over both the
    // detach and that check.
    const std::optional<OwnRamDisk> disk = ownRamDiskAt(*locks_, use, path, peer);
    if (!disk) {
      logError("unmount: " + path + " was not mounted, ignoring");
      return succeeded();
    }
    try {
      detachMount(disk->pinned.fd.get(), path);
    } catch (const SystemError& e) {
      return failed("umount failed for " + path + " (exit " + std::to_string(e.code()) +
                    "): " + e.description());
    }
    logAction("unmounted " + path + " uid=" + std::to_string(peer.uid));
    // Another mount may have been under it. Asked of the table: the path is
    // not looked up again as root.
    if (isMountedAt(mountTableFor(use), path)) {
      // With two mounts stacked on one path, detaching the upper leaves the lower in place. The
      // call then fails although its detach succeeded, so that the caller does not take the path
      // for an ordinary folder.
      return failed("umount exited 0 for " + path + ", but it is still a live mount point");
    }
  } catch (const Refusal& refusal) {
    return codeReplyFor("unmount", refusal);
  }
  return succeeded();
}

CodeReply RAMDiskHelperService::setReadOnly(const std::string& path, bool readOnly,
                                            const PeerCredentials& peer) const {
  const std::string mode = readOnly ? "read-only" : "writable";
  logInfo("setReadOnly called: path=" + path + " readOnly=" + (readOnly ? "1" : "0") +
          " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot make " + path + " " + mode, ""};
  try {
    const std::optional<OwnRamDisk> disk = ownRamDiskAt(*locks_, use, path, peer);
    if (!disk) throw refuse(use.what, "nothing is mounted there");
    const int fd = disk->pinned.fd.get();
    // Filled in only when the narrower fallback was used. It goes to the log alone; the caller
    // gets the same success reply either way.
    std::string scope = "";
    try {
      if (readOnly) {
        try {
          // The whole file system is tried first because that also covers other mounts of it; the
          // flag on one mount covers only access through that mount.
          setFileSystemReadOnly(fd, true, path);
        } catch (const SystemError& e) {
          // The file system as a whole also refuses while a file on it that
          // was deleted is still open anywhere, even only for reading, so
          // another user who can read the RAM disk could hold it off for
          // ever. This mount alone refuses only for its own writers.
          if (e.code() != EBUSY) throw;
          setMountReadOnly(fd, true, path);
          scope = " (this mount only: a deleted file on it is still open)";
        }
      } else {
        // Both levels are cleared because an earlier call may have set either one, and nothing
        // here records which. Clearing just one could leave the disk read-only.
        setFileSystemReadOnly(fd, false, path);
        setMountReadOnly(fd, false, path);
      }
    } catch (const SystemError& e) {
      // On the way to read-only, EBUSY gets here only after the attempt on this mount alone was
      // refused as well. It is answered with the protocol's fixed text instead of the system's.
      if (e.code() == EBUSY) throw refuse(use.what, std::string(protocol::kOpenForWriting));
      throw refuse(use.what, e.description());
    }
    logAction("made " + path + " " + mode + scope + " uid=" + std::to_string(peer.uid));
  } catch (const Refusal& refusal) {
    return codeReplyFor("setReadOnly", refusal);
  }
  return succeeded();
}

namespace {

// The folder beneath, attached at the caller's folder until this goes.
class AttachedFolder final : public RAMDiskHelperService::Lease {
 public:
  // Takes over an attachment that is already made and counted; the destructor undoes both. Sharing
  // the Attachments keeps them alive for as long as the lease needs them.
  AttachedFolder(std::shared_ptr<Attachments> attachments, uid_t account, UniqueFd mount,
                 std::uint64_t mountId, std::string path, std::string attachPath, uid_t uid)
      : attachments_(std::move(attachments)),
        account_(account),
        mount_(std::move(mount)),
        mountId_(mountId),
        path_(std::move(path)),
        attachPath_(std::move(attachPath)),
        uid_(uid) {}
  // Detaches before releasing the record, so that the folder is still known as attached while it
  // is in place. An error is logged and not thrown, as an exception leaving a destructor would end
  // the process. The user's place is given back even if the detach fails.
  ~AttachedFolder() override {
    try {
      detachMount(mount_.get(), attachPath_);
      logAction("detached the folder beneath " + path_ + " from " + attachPath_ +
                " uid=" + std::to_string(uid_));
    } catch (const SystemError& e) {
      logError("cannot detach the folder beneath " + path_ + " from " + attachPath_ + ": " +
               e.description());
    }
    attachments_->release(account_, mountId_);
  }

 private:
  std::shared_ptr<Attachments> attachments_;
  uid_t account_;
  UniqueFd mount_;
  std::uint64_t mountId_;
  std::string path_, attachPath_;
  uid_t uid_;
};

// A non-recursive copy of the mount beneath would show what mounts inside
// the covered folder hide (an administrator's mask, say).
void requireNothingMountedBeneath(const PathUse& use, const std::string& mountPoint,
                                  std::uint64_t ramDisk, const std::vector<MountEntry>& table) {
  for (const MountEntry& entry : table) {
    // The added slash keeps siblings apart: for /a/disk, /a/disk/x matches but /a/disk2 does not.
    // The RAM disk itself is skipped by its id.
    if (entry.id != ramDisk && entry.mountPoint.starts_with(mountPoint + "/")) {
      throw refuse(use.what,
                   "another mount sits in the folder beneath, at " + escapedText(entry.mountPoint));
    }
  }
}

}  // namespace

bool RAMDiskHelperService::detachedLeftover(const PinnedDirectory& target,
                                            const DirectoryFacts& facts,
                                            const std::vector<MountEntry>& table,
                                            const std::string& attachPath,
                                            const PeerCredentials& peer) const {
  // A folder held by this helper belongs to a save that is still running and must stay. Only the
  // root of a mount can be a leftover.
  if (!facts.isMountRoot || attachments_->holds(facts.mountId)) return false;
  if (peer.uid != 0 && facts.owner != peer.uid) return false;
  const MountEntry* entry = mountNumbered(table, facts.mountId);
  // Such a copy is rooted at a folder of its file system, never at its root,
  // and it is never a RAM disk.
  if (entry == nullptr || entry->root == "/" || isHelperTmpfs(*entry)) return false;
  try {
    detachMount(target.fd.get(), attachPath);
  } catch (const SystemError& e) {
    // A failed detach is not a refusal by itself: the caller goes on with its checks, and these
    // refuse a target that still has something mounted on it.
    logError("cannot detach what is left at " + attachPath + ": " + e.description());
    return false;
  }
  logAction("detached a folder beneath left attached at " + attachPath + " by an earlier helper");
  return true;
}

namespace {

// The caller's RAM disk at `path`, when the folder it covers may be
// opened: mounted at that name in the mount table (a path that reaches it
// some other way, as through a bind of its parent, is not the folder it
// covers), with nothing mounted beneath it.
OwnRamDisk ramDiskToOpenBeneath(CallLocks& locks, const PathUse& use, const std::string& path,
                                const PeerCredentials& peer) {
  std::optional<OwnRamDisk> disk = ownRamDiskAt(locks, use, path, peer);
  if (!disk) throw refuse(use.what, "nothing is mounted there");
  // ownRamDiskAt lets root through without a table line, but openFolderBeneath needs the parent
  // mount id from that line and reads it without asking.
  if (!disk->entry) throw refuse(use.what, "it is not in the mount table");
  const std::string& mountPoint = disk->entry->mountPoint;
  // Compares last components: /home/u/disk has its last slash at index 7, so "disk" is compared
  // with the pinned name. That name is then used to find the covered folder in the parent mount.
  if (mountPoint.substr(mountPoint.rfind('/') + 1) != disk->pinned.name) {
    throw refuse(use.what, "it is not mounted at that name");
  }
  requireNothingMountedBeneath(use, mountPoint, disk->facts.mountId, mountTableFor(use));
  // Moves the locks out along with the disk, so they stay held while the caller opens and attaches
  // the folder.
  return std::move(*disk);
}

// The descriptor is used to attach the folder and later to detach it; the id is what the
// Attachments record it by.
struct FolderBeneath {
  UniqueFd folder;
  std::uint64_t mountId = 0;
};

// The folder that `disk` covers, open; it must be the caller's.
FolderBeneath openFolderBeneath(const PathUse& use, const OwnRamDisk& disk, const std::string& path,
                                const PeerCredentials& peer) {
  try {
    // Ownership is checked on the opened folder, not on a name, so the folder that passes the
    // check is the very one that gets attached.
    UniqueFd folder = kelvane::openCoveredFolder(disk.pinned.fd.get(), disk.entry->parentId,
                                                 disk.pinned.name, path);
    const DirectoryFacts beneath = directoryFacts(folder.get(), path);
    if (peer.uid != 0 && beneath.owner != peer.uid) {
      throw refuse(use.what, "the folder beneath belongs to another user");
    }
    return {std::move(folder), beneath.mountId};
  } catch (const SystemError& e) {
    if (e.code() == EXDEV) throw refuse(use.what, "the folder beneath is itself a mount point");
    throw refuse(use.what, e.description());
  }
}

// One of a user's attachments, counted from the start; given back when
// destroyed unless kept.
class AttachmentReservation {
 public:
  AttachmentReservation(Attachments& attachments, const PathUse& use, uid_t account)
      : attachments_(attachments), account_(account) {
    // A throwing constructor means the destructor never runs, so a reservation that was refused is
    // not given back.
    if (!attachments_.reserve(account_)) {
      throw refuse(use.what, "this user has " + std::to_string(kMaxAttachmentsPerUser) +
                                 " folders beneath RAM disks attached already");
    }
  }
  ~AttachmentReservation() {
    // No mount id has been recorded for an unfinished attachment, so 0 is passed in its place.
    if (!kept_) attachments_.release(account_, 0);
  }
  // A copy would give the same place back twice.
  AttachmentReservation(const AttachmentReservation&) = delete;
  AttachmentReservation& operator=(const AttachmentReservation&) = delete;

  // Called once the folder is attached and recorded; from then on giving the place back is the
  // lease's task.
  void keep() { kept_ = true; }

 private:
  Attachments& attachments_;
  uid_t account_;
  bool kept_ = false;
};

}  // namespace

PinnedDirectory RAMDiskHelperService::attachTarget(const PathUse& at, const std::string& attachPath,
                                                   const PeerCredentials& peer,
                                                   const std::vector<MountEntry>& table) const {
  PinnedDirectory target = pinFor(at, peer, attachPath, /*createMissing=*/false);
  DirectoryFacts facts = factsFor(at, target, attachPath);
  // After a successful detach the first pin still refers to the mount that was taken away, so the
  // folder now visible at the path is pinned and examined afresh.
  if (detachedLeftover(target, facts, table, attachPath, peer)) {
    target = pinFor(at, peer, attachPath, /*createMissing=*/false);
    facts = factsFor(at, target, attachPath);
  }
  requireMountPoint(at, facts, peer, table);
  if (facts.isMountRoot) throw refuse(at.what, "something is mounted there already");
  if (ramDiskHolding(facts, table)) throw refuse(at.what, "it is inside a RAM disk");
  // Attaching inside another attached folder is refused, just as mount refuses to put a RAM disk
  // there.
  if (attachments_->holds(facts.mountId)) {
    throw refuse(at.what, "it is inside a folder beneath a RAM disk, attached for a save");
  }
  return target;
}

// Authorises the disk, checks the target, reserves a place, opens the folder and attaches it, in
// that order. A refusal at any step leaves nothing attached, and the reservation gives its place
// back by itself.
RAMDiskHelperService::Response RAMDiskHelperService::openCoveredFolder(
    const std::string& path, const std::string& attachPath, const PeerCredentials& peer) const {
  logInfo("openCoveredFolder called: path=" + path + " attachPath=" + attachPath +
          " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot open the folder beneath " + path, ""};
  const PathUse at{"Cannot attach the folder beneath " + path + " at " + attachPath, ""};
  try {
    requireNoReservedLocation(attachPath, peer);
    // Lives to the end of the try block, so the disk stays locked while the folder beneath it is
    // opened and attached.
    const OwnRamDisk disk = ramDiskToOpenBeneath(*locks_, use, path, peer);
    const PinnedDirectory target = attachTarget(at, attachPath, peer, mountTableFor(use));
    const uid_t account = accountOf(peer.uid);
    AttachmentReservation reservation(*attachments_, use, account);
    FolderBeneath beneath = openFolderBeneath(use, disk, path, peer);
    try {
      attachMount(beneath.folder.get(), target.fd.get(), attachPath);
    } catch (const SystemError& e) {
      throw refuse(at.what, e.description());
    }
    // Recorded right after the attach, so that holds() answers for this folder: mount then refuses
    // to work inside it, and detachedLeftover leaves it alone.
    attachments_->attached(beneath.mountId);
    reservation.keep();
    logAction("attached the folder beneath " + path + " at " + attachPath +
              " uid=" + std::to_string(peer.uid));
    // The descriptor moves into the lease, which needs it to detach. The folder stays attached
    // just as long as the receiver of the response keeps the lease.
    return {encodeReply(succeeded()),
            std::make_unique<AttachedFolder>(attachments_, account, std::move(beneath.folder),
                                             beneath.mountId, path, attachPath, peer.uid)};
  } catch (const Refusal& refusal) {
    return {encodeReply(codeReplyFor("openCoveredFolder", refusal)), nullptr};
  }
}

// Checks the size before touching the path, then measures what the disk holds under the locks. A
// new size exactly equal to the bytes in use is allowed.
CodeReply RAMDiskHelperService::resize(const std::string& path, std::int64_t sizeInMB,
                                       const PeerCredentials& peer) const {
  logInfo("resize called: path=" + path + " size=" + std::to_string(sizeInMB) +
          "m uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot resize " + path, ""};
  try {
    const std::uint64_t bytes = checkedSize(use, sizeInMB);
    const std::optional<OwnRamDisk> disk = ownRamDiskAt(*locks_, use, path, peer);
    if (!disk) throw refuse(use.what, "nothing is mounted there");
    // Only the helper's own, for root too: a system tmpfs (/run, /dev/shm)
    // is no RAM disk of kelvane's to resize.
    if (!disk->entry || !isHelperTmpfs(*disk->entry)) {
      throw refuse(use.what, "it is not a RAM disk that the helper mounted");
    }
    const int fd = disk->pinned.fd.get();
    const auto requireRoom = [&] {
      const std::uint64_t used = bytesInUse(fd, path);
      if (used > bytes) {
        // Rounds up, so that the message makes sense: 1048577 bytes against a limit of 1 MB reads
        // "it holds 2 MB, more than 1 MB", where rounding down would say 1 MB twice.
        throw refuse(use.what, "it holds " + std::to_string((used + 1048575) / 1048576) +
                                   " MB, more than " + std::to_string(sizeInMB) + " MB");
      }
    };
    try {
      requireRoom();
      setTmpfsSize(fd, bytes, path);
    } catch (const SystemError& e) {
      // A writer may have filled it since it was measured.
      if (e.code() == EINVAL) {
        // Measures again only to give the better message: if the disk is now too full, the Refusal
        // passes the inner handler and becomes the reply. If there is room, or measuring fails,
        // the original error is reported below.
        try {
          requireRoom();
        } catch (const SystemError&) {
        }
      }
      throw refuse(use.what, e.description());
    }
    logAction("resized " + path + " to " + std::to_string(sizeInMB) +
              " MB uid=" + std::to_string(peer.uid));
  } catch (const Refusal& refusal) {
    return codeReplyFor("resize", refusal);
  }
  return succeeded();
}

// Picks the operation by the type of the call. A call type with no handler here does not compile,
// and every handler has to return a Response, as std::visit needs one common type.
RAMDiskHelperService::Response RAMDiskHelperService::handle(const protocol::HelperCall& call,
                                                            const PeerCredentials& peer) const {
  using namespace protocol;
  // Wraps a reply that leaves nothing in place, hence the null lease.
  auto only = [](const auto& reply) { return Response{encodeReply(reply), nullptr}; };
  return std::visit(
      Overloaded{
          [&](const MountCall& c) { return only(mount(c.request, peer)); },
          [&](const UnmountCall& c) { return only(unmount(c.mountPath, peer)); },
          [&](const SetReadOnlyCall& c) {
            return only(setReadOnly(c.mountPath, c.readOnly, peer));
          },
          [&](const ResizeCall& c) { return only(resize(c.mountPath, c.sizeInMB, peer)); },
          [&](const OpenCoveredFolderCall& c) {
            // Not wrapped in only(), because this operation builds its own Response, with the
            // lease in it.
            return openCoveredFolder(c.mountPath, c.attachPath, peer);
          },
          [&](const PingCall&) { return only(PingReply{}); },
          [&](const ProbeFullDiskAccessCall&) {
            return only(probeFullDiskAccess(options_.fullDiskAccessSentinels));
          },
          [&](const SaveSnapshotCall& c) { return only(diskImages_.saveSnapshot(c, peer)); },
          [&](const SavePeriodicSnapshotCall& c) {
            return only(diskImages_.savePeriodicSnapshot(c, peer));
          },
          [&](const MountDiskImageCall& c) { return only(diskImages_.mountDiskImage(c, peer)); },
      },
      call);
}

}  // namespace kelvane::helper
