#include "helper/helper_service.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "helper/attachments.h"
#include "helper/caller_paths.h"
#include "helper/helper_log.h"
#include "helper/mask_check.h"
#include "helper/mount_rules.h"
#include "helper/uid_accounts.h"
#include "platform/atomic_file.h"
#include "platform/covered_folder.h"
#include "platform/errors.h"
#include "platform/memory_info.h"
#include "platform/mount_identity.h"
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
  return Refusal{HelperErrorCode::failure,
                 PlatformTexts::mountFailed(error.code(), error.description()).onLinux};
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

namespace {

// The size= option of a tmpfs in the mount table, in bytes ("16384k").
std::uint64_t tmpfsSizeOf(const MountEntry& entry) {
  const std::string size = optionValue(entry.superOptions, "size");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value);
  if (error != std::errc()) return 0;
  const std::string unit(end, size.data() + size.size());
  const int shift = unit == "k" ? 10 : unit == "m" ? 20 : unit == "g" ? 30 : 0;
  return value << shift;
}

// The helper's tmpfs mounts that an earlier helper, which kept no record,
// left: one per file system (a bind of one has the same device and a later
// id), with what the table says of them. What they cover is not known.
std::vector<LedgerEntry> unrecordedRamDisks(const std::vector<MountEntry>& table) {
  std::map<std::uint64_t, LedgerEntry> byDevice;
  for (const MountEntry& mount : table) {
    if (!isHelperTmpfs(mount)) continue;
    const auto identity = mountRootIdentity(mount.mountPoint);
    const auto listed = mountRootIdentity(mount.mountPoint, /*preferUnique=*/false);
    if (!identity || !listed || listed->mountID != mount.id || identity->device != mount.device) {
      continue;
    }
    LedgerEntry entry;
    entry.mount = *identity;
    entry.tableID = mount.id;
    const std::string uid = optionValue(mount.superOptions, "uid");
    entry.owner = uid.empty() ? 0 : static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    entry.sizeBytes = tmpfsSizeOf(mount);
    entry.mountPath = mount.mountPoint;
    auto [at, added] = byDevice.try_emplace(mount.device, entry);
    if (!added && entry.mount.mountID < at->second.mount.mountID) at->second = entry;
  }
  std::vector<LedgerEntry> entries;
  for (auto& [device, entry] : byDevice) entries.push_back(std::move(entry));
  return entries;
}

// An attach point once its attachment is detached: else one folder of
// root's would stay in the run directory for every save ever made. A path
// in root's own tree, safe to use by name; one still in use stays.
void removeAttachPoint(const std::string& path) { ::rmdir(path.c_str()); }

// The name of a RAM disk's attach point: its mount's, never reused.
std::string attachNameOf(const MountIdentity& mount) {
  return mount.unique ? std::to_string(mount.mountID)
                      : std::to_string(mount.mountID) + "-" + std::to_string(mount.device);
}

}  // namespace

RAMDiskHelperService::RAMDiskHelperService(Options options)
    : options_(options),
      run_(std::make_shared<RunDirectory>(options.runDirectory)),
      ledger_(std::make_shared<MountLedger>(run_->ledger())),
      released_(
          std::make_shared<ReleasedRamDisks>(run_->releasedState(), options.keptReleasedWatch)),
      diskImages_(
          options.tools, options.supportFolderOf, locks_, options.toolLimits,
          [ledger = ledger_](int fd, const std::string& path, uid_t uid) {
            try {
              const auto entry = ledger->find(mountIdentityOf(fd, path));
              return entry && entry->owner == uid &&
                     canonicalPath(entry->mountPath) == canonicalPath(path);
            } catch (const SystemError&) {
              return false;
            }
          },
          [this](const PathUse& use, const std::string& path, const PeerCredentials& peer, int fd) {
            std::optional<LedgerEntry> found;
            try {
              found = ledger_->find(mountIdentityOf(fd, path));
            } catch (const SystemError&) {
            }
            requireNotMovedAway(use, path, peer, found, /*acting=*/true);
          }) {
  if (released_->wentOn()) {
    logInfo("went on with the watch on unmounted RAM disks that the helper before kept");
  }
  const bool firstRecord = !std::filesystem::exists(run_->ledger() / ".kept");
  const std::vector<MountEntry> table = readMountTable();
  if (firstRecord) {
    // An earlier helper kept no record: its RAM disks are still its
    // users', as far as the table can tell.
    for (const LedgerEntry& entry : unrecordedRamDisks(table)) {
      ledger_->put(entry);
      logAction("took on the RAM disk at " + entry.mountPath +
                " uid=" + std::to_string(entry.owner) + ", mounted by an earlier helper");
    }
    writeFileAtomically(run_->ledger() / ".kept", "");
  }
  detachUnrecordedAttachments(table);
  if (const int removed = run_->removeEmptyAttachPoints()) {
    logInfo("removed " + std::to_string(removed) + " empty attach points an earlier helper left");
  }
  // The RAM disks' mount points are users' paths, which may lead through a
  // file system of theirs that does not answer (FUSE): looked up on a
  // thread of their own, so that no call, and not the start, waits for one.
  // One thread each: a lookup that stalls holds up no other.
  for (const LedgerEntry& entry : liveRamDisks(table)) {
    std::thread([released = released_, entry, table] {
      // Found again by where the table says it is, and known by its id.
      const MountEntry* mount = mountNumbered(table, entry.tableID);
      try {
        if (mount == nullptr) return;
        const PinnedDirectory root = pinDirectory(mount->mountPoint, /*createMissing=*/false);
        if (mountIdentityOf(root.fd.get(), mount->mountPoint) != entry.mount) return;
        released->watchUnlessWatched(root.fd.get(), mount->mountPoint, entry.mount, entry.owner,
                                     entry.sizeBytes);
      } catch (const SystemError& e) {
        logError("cannot watch the RAM disk at " + entry.mountPath + ": " + e.description());
      }
    }).detach();
  }
}

void RAMDiskHelperService::detachUnrecordedAttachments(const std::vector<MountEntry>& table) const {
  const std::string covered = (run_->root() / "covered").string() + "/";
  const std::vector<LedgerEntry> records = ledger_->all();
  for (const MountEntry& mount : table) {
    if (!mount.mountPoint.starts_with(covered)) continue;
    try {
      // Root's folders, in which no user may rename: the path is safe.
      const PinnedDirectory at = pinDirectory(mount.mountPoint, /*createMissing=*/false);
      if (!currentFacts(at, mount.mountPoint).isMountRoot) continue;
      const MountIdentity identity = mountIdentityOf(at.fd.get(), mount.mountPoint);
      const bool recorded = std::any_of(records.begin(), records.end(), [&](const auto& entry) {
        return entry.attachment && entry.attachment->mount == identity;
      });
      if (recorded) continue;
      detachMount(at.fd.get(), mount.mountPoint);
      removeAttachPoint(mount.mountPoint);
      logAction("detached what is attached at " + mount.mountPoint +
                ", left unrecorded by an earlier helper");
    } catch (const SystemError& e) {
      logError("cannot take back what is attached at " + mount.mountPoint + ": " + e.description());
    }
  }
}

void RAMDiskHelperService::takeBackAttachment(LedgerEntry& entry) const {
  if (!entry.attachment) return;
  const LedgerEntry::Attachment attachment = *entry.attachment;
  try {
    // The attach points are root's, in folders no user may rename in: the
    // path is safe to follow.
    // Asked of the kernel alone (currentFacts): what is attached may be a
    // user's FUSE file system that does not answer, and this runs in any
    // user's call.
    const PinnedDirectory at = pinDirectory(attachment.path, /*createMissing=*/false);
    const DirectoryFacts facts = currentFacts(at, attachment.path);
    if (attachments_->holds(facts.mountId)) return;
    if (facts.isMountRoot && mountIdentityOf(at.fd.get(), attachment.path) == attachment.mount) {
      detachMount(at.fd.get(), attachment.path);
      removeAttachPoint(attachment.path);
      logAction("detached the folder beneath " + entry.mountPath + " from " + attachment.path +
                ", left attached by an earlier helper");
    }
  } catch (const SystemError& e) {
    if (e.code() != ENOENT) {
      logError("cannot take back what is attached at " + attachment.path + ": " + e.description());
      return;
    }
  }
  entry.attachment.reset();
}

std::vector<LedgerEntry> RAMDiskHelperService::liveRamDisks(
    const std::vector<MountEntry>& table) const {
  std::vector<LedgerEntry> mounted;
  // A mount made since `table` was read is recorded but not in it: asked
  // again of a table read after the record, before anything is forgotten.
  // A table that cannot be read forgets nothing.
  std::optional<std::vector<MountEntry>> fresh;
  bool unreadable = false;
  for (LedgerEntry& entry : ledger_->all()) {
    const bool alive = underWay_->contains(entry.mount) || MountLedger::isLive(entry, table);
    if (!alive && !fresh && !unreadable) {
      try {
        fresh = readMountTable();
      } catch (const SystemError&) {
        unreadable = true;
      }
    }
    if (alive || unreadable || MountLedger::isLive(entry, *fresh)) {
      mounted.push_back(std::move(entry));
      continue;
    }
    // Gone from the table (unmounted another way than ours, or with the
    // mount it was in): its memory counts until its file system ends.
    released_->detaching(entry.mount, entry.owner, entry.sizeBytes);
    takeBackAttachment(entry);
    if (!entry.attachment) ledger_->remove(entry.mount);
  }
  return mounted;
}

void RAMDiskHelperService::requireRoomFor(const PathUse& use, const PeerCredentials& peer,
                                          std::uint64_t bytes, const std::vector<MountEntry>& table,
                                          std::uint64_t replacing) const {
  const uid_t account = accountOf(peer.uid);
  std::uint64_t held = 0;
  int count = 0;
  for (const LedgerEntry& entry : liveRamDisks(table)) {
    if (accountOf(entry.owner) != account) continue;
    held += entry.sizeBytes;
    ++count;
  }
  const ReleasedRamDisks::Held released =
      released_->heldBy(account, [](uid_t uid) { return accountOf(uid); });
  if (replacing == 0) requireRoomForAnotherMount(use, peer, count, released.count);
  held -= std::min(held, replacing);
  // An unmounted RAM disk still alive holds its memory as a mounted one does.
  held += released.bytes;
  const MemoryBudget budget = memoryBudgetFor(peer.uid, memoryAndSwapBytes(), options_.configFile);
  if (bytes <= budget.bytes && held <= budget.bytes - bytes) return;
  const auto mb = [](std::uint64_t b) { return std::to_string(b / 1048576); };
  std::string reason = (peer.uid == 0 ? std::string("root's RAM disks")
                                      : "the RAM disks of user " + std::to_string(peer.uid)) +
                       " would take " + mb(held + std::min(bytes, UINT64_MAX - held)) +
                       " MB together, more than the " + mb(budget.bytes) + " MB " +
                       (peer.uid == 0 ? "they may have" : "one user may have") + " (" +
                       budget.source + "); " + mb(held) + " MB are taken already";
  if (peer.uid != 0) {
    reason += ". Unmount one, or ask the administrator to set " + std::string(kUserBudgetKey) +
              " in " + options_.configFile.string();
  }
  throw refuse(use.what, reason);
}

namespace {

// Whether root may make no user namespaces on this machine at all: turned
// off (user.max_user_namespaces = 0) or forbidden (EPERM), not used up.
bool userNamespacesAreOff(int unshareError) {
  if (unshareError == EPERM) return true;
  std::ifstream limit("/proc/sys/user/max_user_namespaces");
  long most = -1;
  return (limit >> most) && most == 0;
}

// A user's RAM disk is owned by her alone: only she, her groups and root
// can own its files and be named in its ACLs, so that what an ACL costs
// the kernel stays small beside the size the budget counts. Root's RAM
// disks take anyone's files (a service's log, say). Where this machine
// allows no user namespaces, the user's RAM disk is made as root's are;
// where they are only used up for now, it is not made. A user's RAM disk
// may do no more than the mount it lies on: on a noexec /tmp or home it
// runs no programs either, as her own files there do not.
UniqueFd makeRamDisk(std::uint64_t bytes, const PeerCredentials& peer, const std::string& path,
                     const DirectoryFacts& beneath) {
  if (peer.uid == 0) return makeTmpfs(bytes, 0, peer.gid, path);
  const MountRestrictions restrictions{beneath.noExec, beneath.noSymfollow};
  OwnerIds owners{{0, peer.uid}, {0, peer.gid}};
  owners.gids.insert(owners.gids.end(), peer.groups.begin(), peer.groups.end());
  try {
    return makeTmpfs(bytes, peer.uid, peer.gid, path, &owners, restrictions);
  } catch (const SystemError& e) {
    if (e.operation() != "unshare" || !userNamespacesAreOff(e.code())) throw;
    logError("no user namespace for the RAM disk at " + path + " (" + e.description() +
             "): its files may be owned by anyone, and its ACLs may be large");
  }
  return makeTmpfs(bytes, peer.uid, peer.gid, path, nullptr, restrictions);
}

}  // namespace

void RAMDiskHelperService::crashPoint(const char* step) const {
  if (options_.crashAt == step) ::kill(::getpid(), SIGKILL);
}

bool RAMDiskHelperService::isInAttachment(int fd, const DirectoryFacts& facts) const {
  if (attachments_->holds(facts.mountId)) return true;
  MountIdentity on;
  try {
    on = mountIdentityOf(fd, "");
  } catch (const SystemError&) {
    return true;  // not known: not a place to mount on
  }
  for (const LedgerEntry& entry : ledger_->all()) {
    if (entry.attachment && entry.attachment->mount == on) return true;
  }
  return false;
}

MountReply RAMDiskHelperService::mount(const protocol::MountRequest& request,
                                       const PeerCredentials& peer) const {
  const std::string& path = request.mountPath;
  logInfo("mount called: path=" + path + " size=" + std::to_string(request.sizeInMB) +
          "m nobrowse=" + (request.nobrowse ? "1" : "0") + " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot mount RAM disk at " + path,
                    "Failed to create mount point directory " + path};
  try {
    requireNoReservedLocation(path, peer);
    requirePlainPath(use, path);
    const std::uint64_t bytes = checkedSize(use, request.sizeInMB);
    requireRoomFor(use, peer, bytes, mountTableFor(use));  // before folders are made
    const PinnedDirectory pinned = pinFor(use, peer, path, /*createMissing=*/true);
    const DirectoryFacts facts = factsFor(use, pinned, path);
    if (options_.pauseAfterPin.count() > 0) std::this_thread::sleep_for(options_.pauseAfterPin);

    const auto held = lockOrRefuse(*locks_, use, peer, ramDiskHolding(facts, mountTableFor(use)));
    const auto table = mountTableFor(use);
    requireMountPoint(use, facts, peer, table);
    if (isInAttachment(pinned.fd.get(), facts)) {
      // Its detach at the end of the save would take the RAM disk along.
      throw refuse(use.what, "it is inside a folder beneath a RAM disk, attached for a save");
    }
    requireUnchanged(use, path, pinned, facts, table);
    requireRoomFor(use, peer, bytes, table);
    UniqueFd root;
    try {
      root = makeRamDisk(bytes, peer, path, facts);
    } catch (const SystemError& e) {
      throw mountFailure(path, e);
    }
    // Recorded before it is attached: a helper killed at any point leaves
    // either a record of it or no RAM disk. Until then it is kept from the
    // record's pruning, and it ends with `root` if it is never attached.
    LedgerEntry entry;
    entry.owner = peer.uid;
    entry.sizeBytes = bytes;
    entry.mountPath = canonicalPath(path);
    entry.covered = LedgerEntry::Folder{facts.device, facts.inode};
    std::optional<MountsUnderWay::Mark> underWay;
    try {
      entry.mount = mountIdentityOf(root.get(), path);
      entry.tableID = directoryFacts(root.get(), path).mountId;
      underWay.emplace(*underWay_, entry.mount);
      ledger_->put(entry);
    } catch (const SystemError& e) {
      throw refuse(use.what, "the helper cannot record the mount: " + e.description());
    }
    try {
      released_->watch(root.get(), path, entry.mount, entry.owner, entry.sizeBytes);
      attachMount(root.get(), pinned.fd.get(), path);
    } catch (const SystemError& e) {
      ledger_->remove(entry.mount);
      if (e.operation() == "move_mount") throw mountFailure(path, e);
      throw refuse(use.what, "the helper cannot record the mount: " + e.description());
    }
    crashPoint("mounted");
    logAction("mounted a tmpfs of " + std::to_string(request.sizeInMB) + " MB at " + path +
              " uid=" + std::to_string(peer.uid));
  } catch (const Refusal& refusal) {
    return mountReplyFor("mount", refusal);
  }
  return MountReply{path, static_cast<std::int64_t>(HelperErrorCode::success), std::nullopt};
}

// The checks unmount, setReadOnly, resize and openCoveredFolder make of
// the RAM disk at `path`: the root of a mount that the record says the
// helper mounted for the caller (for root, any tmpfs), pinned, and its call
// locks held. nullopt when nothing is mounted there. Throws Refusal.
struct OwnRamDisk {
  PinnedDirectory pinned;
  DirectoryFacts facts;
  CallLocks::Held held;
  std::optional<MountEntry> entry;    // its line in the mount table
  std::optional<LedgerEntry> record;  // nullopt: root's call on a tmpfs of another's
};

namespace {
std::optional<OwnRamDisk> ownRamDiskAt(CallLocks& locks, const MountLedger& ledger,
                                       const PathUse& use, const std::string& path,
                                       const PeerCredentials& peer) {
  requirePlainPath(use, path);
  PinnedDirectory pinned;
  try {
    pinned = pinAs(peer, path, /*createMissing=*/false);
  } catch (const SystemError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw refuse(use.what, reasonFor(e));
  }
  const DirectoryFacts facts = factsFor(use, pinned, path);
  if (!facts.isMountRoot) return std::nullopt;
  if (!facts.isTmpfs) throw refuse(use.what, "it is not a tmpfs mount");

  auto held = lockOrRefuse(locks, use, peer, facts.mountId);
  std::optional<LedgerEntry> record;
  try {
    record = ledger.find(mountIdentityOf(pinned.fd.get(), path));
  } catch (const SystemError& e) {
    throw refuse(use.what, reasonFor(e));
  }
  if (record && record->tableID != facts.mountId) record.reset();
  auto table = mountTableFor(use);
  const MountEntry* entry = mountNumbered(table, facts.mountId);
  if (peer.uid != 0) {
    // A bind of a RAM disk (root's, read-only, say), or a mount that
    // renames brought here, is not in the record, whatever its source.
    if (!record) throw refuse(use.what, "it is not a RAM disk that the helper mounted");
    if (record->owner != peer.uid || facts.owner != peer.uid) {
      throw refuse(use.what, "the RAM disk belongs to another user");
    }
  }
  std::optional<MountEntry> found;
  if (entry != nullptr) found = *entry;
  return OwnRamDisk{std::move(pinned), facts, std::move(held), std::move(found), std::move(record)};
}

}  // namespace

namespace {

// Makes the RAM disk that is being unmounted unable to grow for good, so
// that a copy of it kept after the unmount (in anyone's namespace, a
// working directory, a file open or mapped) can hold no more than it holds
// now: its size and file limit are cut to what it holds, so that neither a
// writer nor the page fault of a mapped hole can take more, and it is made
// read-only where no file on it is open for writing. What it may still
// hold; nullopt when the limits could not be cut (a writer kept filling it
// while it was measured): then it counts by its size.
std::optional<std::uint64_t> freezeForGood(int fd, const std::string& path) {
  try {
    setFileSystemReadOnly(fd, true, path);
  } catch (const SystemError&) {
  }
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      // A page at least: a size of 0 would mean no limit at all.
      const std::uint64_t bytes = std::max(page, (bytesInUse(fd, path) + page - 1) / page * page);
      setTmpfsLimits(fd, bytes, std::max<std::uint64_t>(1, inodesInUse(fd, path)), path);
      return bytes;
    } catch (const SystemError& e) {
      if (e.code() != EINVAL) break;  // EINVAL: it grew since it was measured
    }
  }
  return std::nullopt;
}

}  // namespace

void RAMDiskHelperService::requireNotMovedAway(const PathUse& use, const std::string& path,
                                               const PeerCredentials& peer,
                                               const std::optional<LedgerEntry>& found,
                                               bool acting) const {
  // A RAM disk recorded at `path` may have been moved with its folder (a
  // rename from someone's own namespace), and another mount, or none, be
  // there now: acting on that, or on nothing, is not what was asked. The
  // caller's own records count; for root, everyone's, unless what is there
  // is the one recorded there (root may act on a user's RAM disk).
  // Compared as the table writes paths: "/x//y/" is "/x/y".
  const std::string here = canonicalPath(path);
  const bool foundIsRecordedHere = found && canonicalPath(found->mountPath) == here;
  const std::vector<MountEntry> table = mountTableFor(use);
  for (const LedgerEntry& entry : liveRamDisks(table)) {
    if (canonicalPath(entry.mountPath) != here || (found && entry.mount == found->mount)) continue;
    const bool counts = entry.owner == peer.uid || (peer.uid == 0 && !foundIsRecordedHere);
    if (!counts) continue;
    // Live but not in the table: moved out of the reach of the mount its
    // folder lies on (a bind of part of a file system), where no path in
    // this namespace leads.
    const MountEntry* now = mountNumbered(table, entry.tableID);
    if (now != nullptr && now->mountPoint == here) {
      // There now, where the look a moment ago found nothing, or another
      // mount: its folder went and came back meanwhile (or another mount
      // was put over it). What was found is not what was asked for, and
      // nothing done is no success.
      if (acting) {
        throw refuse(use.what,
                     "the folder was moved while it was being checked; nothing was changed");
      }
      continue;
    }
    if (now == nullptr && underWay_->contains(entry.mount)) {
      throw refuse(use.what, "a RAM disk is being mounted there; try again in a moment");
    }
    throw refuse(use.what, "the RAM disk mounted there was moved with its folder, " +
                               (now ? "to " + escapedText(now->mountPoint)
                                    : std::string("out of the reach of the mount it lay on")) +
                               "; nothing was changed");
  }
}

std::optional<OwnRamDisk> RAMDiskHelperService::ramDiskAt(const PathUse& use,
                                                          const std::string& path,
                                                          const PeerCredentials& peer) const {
  std::optional<OwnRamDisk> disk;
  try {
    disk = ownRamDiskAt(*locks_, *ledger_, use, path, peer);
  } catch (const Refusal&) {
    // Another's RAM disk in its place, say: where the caller's went says
    // more.
    requireNotMovedAway(use, path, peer, std::nullopt, /*acting=*/false);
    throw;
  }
  const bool theCallersOwnHere = disk && disk->record && disk->record->owner == peer.uid &&
                                 canonicalPath(disk->record->mountPath) == canonicalPath(path);
  if (!theCallersOwnHere) {
    requireNotMovedAway(use, path, peer, disk ? disk->record : std::nullopt,
                        /*acting=*/true);
  }
  return disk;
}

CodeReply RAMDiskHelperService::unmount(const std::string& path,
                                        const PeerCredentials& peer) const {
  logInfo("unmount called: path=" + path + " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot unmount " + path, ""};
  try {
    std::optional<OwnRamDisk> disk = ramDiskAt(use, path, peer);
    if (!disk) {
      logError("unmount: " + path + " was not mounted, ignoring");
      return succeeded();
    }
    // A detach takes whatever is mounted inside along, out of everyone's
    // sight: another user's RAM disk in a folder of hers there, say. The
    // other calls leave inner mounts as they are.
    requireNothingInside(use, disk->pinned.fd.get(), disk->facts, mountTableFor(use));
    // Counted from before the detach: its file system may end at once. A
    // RAM disk that a starting helper could not reach (its mount point was
    // covered) is watched from now.
    // Its file system's own state (not its mount's: a mount made read-only
    // alone says nothing of it), to put back when the detach fails.
    const bool fileSystemWasWritable =
        disk->entry ? disk->entry->superOptions.starts_with("rw") : !disk->facts.readOnly;
    if (disk->record) {
      const LedgerEntry& record = *disk->record;
      try {
        released_->watchUnlessWatched(disk->pinned.fd.get(), path, record.mount, record.owner,
                                      record.sizeBytes);
      } catch (const SystemError& e) {
        logError("cannot watch the RAM disk at " + path + ": " + e.description());
      }
      released_->detaching(record.mount, record.owner, record.sizeBytes,
                           freezeForGood(disk->pinned.fd.get(), path));
    }
    try {
      detachMount(disk->pinned.fd.get(), path);
    } catch (const SystemError& e) {
      if (disk->record) {
        released_->undoDetach(disk->record->mount);
        try {
          setTmpfsSize(disk->pinned.fd.get(), disk->record->sizeBytes, path);
          if (fileSystemWasWritable) setFileSystemReadOnly(disk->pinned.fd.get(), false, path);
        } catch (const SystemError&) {
        }
      }
      return failed("umount failed for " + path + " (exit " + std::to_string(e.code()) +
                    "): " + e.description());
    }
    logAction("unmounted " + path + " uid=" + std::to_string(peer.uid));
    if (disk->record) {
      takeBackAttachment(*disk->record);
      if (disk->record->attachment) {
        ledger_->put(*disk->record);  // still held: forgotten when it goes
      } else {
        ledger_->remove(disk->record->mount);
      }
    }
    // Another mount may have been under it. Asked of the table: the path is
    // not looked up again as root.
    if (isMountedAt(mountTableFor(use), path)) {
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
    const std::optional<OwnRamDisk> disk = ramDiskAt(use, path, peer);
    if (!disk) throw refuse(use.what, "nothing is mounted there");
    const int fd = disk->pinned.fd.get();
    try {
      if (readOnly) {
        try {
          setFileSystemReadOnly(fd, true, path);
        } catch (const SystemError& e) {
          // The file system as a whole refuses while a file on it is open
          // for writing through any mount of it, and while one that was
          // deleted is still open anywhere, even only for reading (another
          // user who can read the RAM disk may hold that for ever). This
          // mount alone refuses only for its own writers: tried, to tell
          // which, and taken back, since the RAM disk would stay writable
          // through its other mounts while the caller took it for frozen.
          if (e.code() != EBUSY) throw;
          setMountReadOnly(fd, true, path);
          setMountReadOnly(fd, false, path);
          throw refuse(use.what, std::string(protocol::kOpenElsewhere));
        }
      } else {
        setFileSystemReadOnly(fd, false, path);
        setMountReadOnly(fd, false, path);
      }
    } catch (const SystemError& e) {
      if (e.code() == EBUSY) throw refuse(use.what, std::string(protocol::kOpenForWriting));
      throw refuse(use.what, e.description());
    }
    logAction("made " + path + " " + mode + " uid=" + std::to_string(peer.uid));
  } catch (const Refusal& refusal) {
    return codeReplyFor("setReadOnly", refusal);
  }
  return succeeded();
}

namespace {

// The folder beneath, attached at the helper's attach point until this
// goes.
class AttachedFolder final : public RAMDiskHelperService::Lease {
 public:
  AttachedFolder(std::shared_ptr<Attachments> attachments, std::shared_ptr<MountLedger> ledger,
                 uid_t account, UniqueFd mount, std::uint64_t mountId, MountIdentity ramDisk,
                 std::string path, std::string attachPath, uid_t uid)
      : attachments_(std::move(attachments)),
        ledger_(std::move(ledger)),
        account_(account),
        mount_(std::move(mount)),
        mountId_(mountId),
        ramDisk_(ramDisk),
        path_(std::move(path)),
        attachPath_(std::move(attachPath)),
        uid_(uid) {}
  ~AttachedFolder() override {
    try {
      detachMount(mount_.get(), attachPath_);
      removeAttachPoint(attachPath_);
      logAction("detached the folder beneath " + path_ + " from " + attachPath_ +
                " uid=" + std::to_string(uid_));
      if (std::optional<LedgerEntry> entry = ledger_->find(ramDisk_)) {
        entry->attachment.reset();
        ledger_->put(*entry);
      }
    } catch (const SystemError& e) {
      logError("cannot detach the folder beneath " + path_ + " from " + attachPath_ + ": " +
               e.description());
    }
    attachments_->release(account_, mountId_);
  }

 private:
  std::shared_ptr<Attachments> attachments_;
  std::shared_ptr<MountLedger> ledger_;
  uid_t account_;
  UniqueFd mount_;
  std::uint64_t mountId_;
  MountIdentity ramDisk_;
  std::string path_, attachPath_;
  uid_t uid_;
};

// A non-recursive copy of the mount beneath would show what mounts inside
// the covered folder hide (an administrator's mask, say).
// Mounts made inside the RAM disk (its parent, or its parent's, is the RAM
// disk) lie on it, not beneath, and the copy never shows them.
bool liesOn(const std::vector<MountEntry>& table, const MountEntry& entry, std::uint64_t ramDisk) {
  const MountEntry* at = &entry;
  for (std::size_t steps = 0; at != nullptr && steps < table.size(); ++steps) {
    if (at->parentId == ramDisk) return true;
    if (at->parentId == at->id) return false;
    at = mountNumbered(table, at->parentId);
  }
  return false;
}
void requireNothingMountedBeneath(const PathUse& use, const std::string& mountPoint,
                                  std::uint64_t ramDisk, const std::vector<MountEntry>& table) {
  for (const MountEntry& entry : table) {
    if (entry.id != ramDisk && entry.mountPoint.starts_with(mountPoint + "/") &&
        !liesOn(table, entry, ramDisk)) {
      throw refuse(use.what,
                   "another mount sits in the folder beneath, at " + escapedText(entry.mountPoint));
    }
  }
}

// The caller's RAM disk at `path`, when the folder it covers may be
// opened: in the record with the folder it covers, mounted at that name in
// the mount table, with nothing mounted beneath it.
OwnRamDisk ramDiskToOpenBeneath(std::optional<OwnRamDisk> disk, const PathUse& use) {
  if (!disk) throw refuse(use.what, "nothing is mounted there");
  if (!disk->record) throw refuse(use.what, "it is not a RAM disk that the helper mounted");
  if (!disk->record->covered) {
    throw refuse(use.what, "an earlier helper mounted it, and did not record the folder beneath");
  }
  if (!disk->entry) throw refuse(use.what, "it is not in the mount table");
  const std::string& mountPoint = disk->entry->mountPoint;
  if (mountPoint.substr(mountPoint.rfind('/') + 1) != disk->pinned.name) {
    throw refuse(use.what, "it is not mounted at that name");
  }
  requireNothingMountedBeneath(use, mountPoint, disk->facts.mountId, mountTableFor(use));
  return std::move(*disk);
}

// The table ids of the users' RAM disks in the record. Root's are not
// among them: what a RAM disk of root's covers is root's to hide, as what
// any other mount of root's covers.
std::vector<std::uint64_t> usersRamDisksOf(const std::vector<LedgerEntry>& live) {
  std::vector<std::uint64_t> ids;
  for (const LedgerEntry& entry : live) {
    if (entry.owner != 0) ids.push_back(entry.tableID);
  }
  return ids;
}

// The descriptor is used to attach the folder and later to detach it; the id is what the
// Attachments record it by.
struct FolderBeneath {
  UniqueFd folder;
  std::uint64_t mountId = 0;
};

// The folder that `disk` covers, open: the very folder it was mounted on,
// which must be the caller's. Its name in a copy of the mount beneath may
// lead elsewhere by now (an exchange from another namespace, say), so it
// is known by its device and inode.
FolderBeneath openFolderBeneath(const PathUse& use, const OwnRamDisk& disk, const std::string& path,
                                const PeerCredentials& peer) {
  try {
    UniqueFd folder = kelvane::openCoveredFolder(disk.pinned.fd.get(), disk.entry->parentId,
                                                 disk.pinned.name, path);
    const DirectoryFacts beneath = directoryFacts(folder.get(), path);
    if (LedgerEntry::Folder{beneath.device, beneath.inode} != *disk.record->covered) {
      throw refuse(use.what,
                   "the folder beneath is not the one the RAM disk was mounted on (it was renamed "
                   "or exchanged since)");
    }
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

// Detaches the attachment again when the call fails after the attach.
struct UndoAttach {
  int fd;
  std::string path;
  bool armed = true;
  ~UndoAttach() {
    if (!armed) return;
    try {
      detachMount(fd, path);
    } catch (const SystemError& e) {
      logError("cannot detach " + path + " again: " + e.description());
    }
  }
};

}  // namespace

RAMDiskHelperService::Response RAMDiskHelperService::openCoveredFolder(
    const std::string& path, const PeerCredentials& peer) const {
  logInfo("openCoveredFolder called: path=" + path + " uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot open the folder beneath " + path, ""};
  try {
    OwnRamDisk disk = ramDiskToOpenBeneath(ramDiskAt(use, path, peer), use);
    LedgerEntry& record = *disk.record;
    const auto requireNoMasks = [&] {
      const std::optional<std::vector<std::uint64_t>> listed = allMountIDs();
      const std::vector<MountEntry> table = mountTableFor(use);
      requireNothingMountedBeneath(use, disk.entry->mountPoint, disk.facts.mountId, table);
      requireNoMaskToMoveIn(use, *disk.entry, table, listed, usersRamDisksOf(liveRamDisks(table)),
                            run_->root(), peer);
    };
    requireNoMasks();
    const uid_t account = accountOf(peer.uid);
    AttachmentReservation reservation(*attachments_, use, account);
    takeBackAttachment(record);
    if (record.attachment) throw refuse(use.what, "it is attached already, for another save");

    PinnedDirectory target;
    std::string attachPath;
    try {
      target = run_->attachPoint(peer.uid, attachNameOf(record.mount));
      attachPath = run_->coveredFolders(peer.uid) / attachNameOf(record.mount);
      const DirectoryFacts at = directoryFacts(target.fd.get(), attachPath);
      if (at.isMountRoot || at.owner != 0) {
        throw refuse(use.what, "something is attached at " + attachPath + " already");
      }
    } catch (const SystemError& e) {
      throw refuse(use.what, "its attach point cannot be made: " + e.description());
    }
    FolderBeneath beneath = openFolderBeneath(use, disk, path, peer);
    try {
      attachMount(beneath.folder.get(), target.fd.get(), attachPath);
    } catch (const SystemError& e) {
      throw refuse(use.what, "it cannot be attached at " + attachPath + ": " + e.description());
    }
    UndoAttach undo{beneath.folder.get(), attachPath};
    // What was mounted inside the folder, or near enough to be moved in,
    // while it was copied would show in the copy without what it hides.
    requireNoMasks();
    std::uint64_t attachedId = 0;
    try {
      record.attachment =
          LedgerEntry::Attachment{mountIdentityOf(beneath.folder.get(), attachPath), attachPath};
      attachedId = directoryFacts(beneath.folder.get(), attachPath).mountId;
      ledger_->put(record);
    } catch (const SystemError& e) {
      throw refuse(use.what, "the helper cannot record the attachment: " + e.description());
    }
    undo.armed = false;
    attachments_->attached(attachedId);
    reservation.keep();
    logAction("attached the folder beneath " + path + " at " + attachPath +
              " uid=" + std::to_string(peer.uid));
    return {
        encodeReply(MountReply{attachPath, 0, std::nullopt}),
        std::make_unique<AttachedFolder>(attachments_, ledger_, account, std::move(beneath.folder),
                                         attachedId, record.mount, path, attachPath, peer.uid)};
  } catch (const Refusal& refusal) {
    return {encodeReply(mountReplyFor("openCoveredFolder", refusal)), nullptr};
  }
}

CodeReply RAMDiskHelperService::resize(const std::string& path, std::int64_t sizeInMB,
                                       const PeerCredentials& peer) const {
  logInfo("resize called: path=" + path + " size=" + std::to_string(sizeInMB) +
          "m uid=" + std::to_string(peer.uid));
  const PathUse use{"Cannot resize " + path, ""};
  try {
    const std::uint64_t bytes = checkedSize(use, sizeInMB);
    std::optional<OwnRamDisk> disk = ramDiskAt(use, path, peer);
    if (!disk) throw refuse(use.what, "nothing is mounted there");
    // Only the helper's own, for root too: a system tmpfs (/run, /dev/shm)
    // is no RAM disk of kelvane's to resize.
    if (!disk->record) throw refuse(use.what, "it is not a RAM disk that the helper mounted");
    requireRoomFor(use, peer, bytes, mountTableFor(use), disk->record->sizeBytes);
    const int fd = disk->pinned.fd.get();
    const auto requireRoom = [&] {
      const std::uint64_t used = bytesInUse(fd, path);
      if (used > bytes) {
        throw refuse(use.what, "it holds " + std::to_string((used + 1048575) / 1048576) +
                                   " MB, more than " + std::to_string(sizeInMB) + " MB");
      }
      const std::uint64_t files = inodesInUse(fd, path);
      if (files > tmpfsInodesFor(bytes)) {
        throw refuse(use.what, "it holds " + std::to_string(files) +
                                   " files and folders, more than the " +
                                   std::to_string(tmpfsInodesFor(bytes)) + " a RAM disk of " +
                                   std::to_string(sizeInMB) + " MB may hold");
      }
    };
    // The larger of the two sizes is recorded while the size changes: a
    // helper killed in between counts no less than the RAM disk may hold.
    const std::uint64_t before = disk->record->sizeBytes;
    const auto record = [&](std::uint64_t size) {
      disk->record->sizeBytes = size;
      released_->resized(disk->record->mount, size);
      ledger_->put(*disk->record);
    };
    if (bytes > before) {
      try {
        record(bytes);
      } catch (const SystemError& e) {
        throw refuse(use.what, "the helper cannot record the new size: " + e.description());
      }
    }
    try {
      try {
        requireRoom();
        setTmpfsSize(fd, bytes, path);
      } catch (const SystemError& e) {
        // A writer may have filled it since it was measured.
        if (e.code() == EINVAL) {
          try {
            requireRoom();
          } catch (const SystemError&) {
          }
        }
        throw refuse(use.what, e.description());
      }
    } catch (const Refusal&) {
      if (bytes > before) {
        try {
          record(before);
        } catch (const SystemError& e) {
          logError("cannot record the size of " + path + " again: " + e.description());
        }
      }
      throw;
    }
    crashPoint("resized");
    if (bytes < before) {
      try {
        record(bytes);
      } catch (const SystemError& e) {
        logError("cannot record the new size of " + path + ": " + e.description());
      }
    }
    logAction("resized " + path + " to " + std::to_string(sizeInMB) +
              " MB uid=" + std::to_string(peer.uid));
  } catch (const Refusal& refusal) {
    return codeReplyFor("resize", refusal);
  }
  return succeeded();
}

RAMDiskHelperService::Response RAMDiskHelperService::handle(const protocol::HelperCall& call,
                                                            const PeerCredentials& peer) const {
  using namespace protocol;
  auto only = [](const auto& reply) { return Response{encodeReply(reply), nullptr}; };
  return std::visit(
      Overloaded{
          [&](const MountCall& c) { return only(mount(c.request, peer)); },
          [&](const UnmountCall& c) { return only(unmount(c.mountPath, peer)); },
          [&](const SetReadOnlyCall& c) {
            return only(setReadOnly(c.mountPath, c.readOnly, peer));
          },
          [&](const ResizeCall& c) { return only(resize(c.mountPath, c.sizeInMB, peer)); },
          [&](const OpenCoveredFolderCall& c) { return openCoveredFolder(c.mountPath, peer); },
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
