/*
 * Decides whether a path, a pinned folder or a mount may be used, and ends the call with a thrown
 * Refusal when it may not. The lookups search a mount table the caller has read, so the checks
 * built on them are as old as that table. For a new mount the path is judged first, then the
 * folder's facts, and under the call's locks requireUnchanged holds the folder against those facts
 * once more. For an unmount, requireNothingInside goes by the table and then the kernel's own
 * list.
 */
#include "helper/mount_rules.h"

#include <charconv>
#include <string>

#include "helper/helper_log.h"
#include "helper/uid_accounts.h"
#include "platform/file_system_kinds.h"
#include "platform/mount_identity.h"
#include "platform/user_folders.h"
#include "protocol/reserved_path_check.h"
#include "protocol/system_tree_check.h"

namespace kelvane::helper {

// The pointer leads into the caller's vector, so it is good only while that table lives unchanged.
const MountEntry* mountNumbered(const std::vector<MountEntry>& table, std::uint64_t id) {
  for (const auto& entry : table) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

bool isHelperTmpfs(const MountEntry& entry) {
  // A bind of a folder inside one (root's, say) has another root: not one
  // the helper made.
  return entry.fileSystemType == "tmpfs" && entry.source == kHelperMountSource && entry.root == "/";
}

// Goes by the mount the folder lies on, so folders on one RAM disk give the same number and calls
// on them meet at one lock.
std::optional<std::uint64_t> ramDiskHolding(const DirectoryFacts& facts,
                                            const std::vector<MountEntry>& table) {
  // One the table leaves out (moved out of the reach of the mount it lies
  // on) may be a RAM disk all the same.
  const MountEntry* entry = mountNumbered(table, facts.mountId);
  if (entry != nullptr && !isHelperTmpfs(*entry)) return std::nullopt;
  return facts.mountId;
}

// Skips a slash that follows a slash: "//a//b/" becomes "/a/b/" and then loses its last one. The
// size test keeps "/" itself from becoming empty. Links and ".." are not resolved.
std::string canonicalPath(const std::string& path) {
  std::string canonical;
  for (const char c : path) {
    if (c == '/' && !canonical.empty() && canonical.back() == '/') continue;
    canonical += c;
  }
  if (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  return canonical;
}

bool isMountedAt(const std::vector<MountEntry>& table, const std::string& path) {
  const std::string canonical = canonicalPath(path);
  for (const auto& entry : table) {
    if (entry.mountPoint == canonical) return true;
  }
  return false;
}

const MountEntry* mountInside(const std::vector<MountEntry>& table, std::uint64_t id) {
  for (const auto& entry : table) {
    // An entry that names itself as its parent is not inside itself. Only direct children are
    // looked for, since one is enough to refuse.
    if (entry.parentId == id && entry.id != id) return &entry;
  }
  return nullptr;
}

void requireNoReservedLocation(const std::string& path, const PeerCredentials& peer) {
  if (ReservedPathCheck::isReserved(path)) {
    logError("mount rejected: " + path + " is inside a macOS-reserved directory tree");
    throw Refusal{protocol::HelperErrorCode::reservedLocation,
                  "Cannot mount RAM disk at " + path + ". " +
                      "This location is reserved by macOS for app sandboxes and cannot be used "
                      "as a mount point."};
  }
  const std::string name = userfolders::userNameOf(peer.uid).value_or("");
  if (SystemTreeCheck::isSystemTree(path, peer.uid, name)) {
    logError("mount rejected: " + path + " is a system folder");
    throw Refusal{protocol::HelperErrorCode::reservedLocation, SystemTreeCheck::message(path)};
  }
}

void requireRoomForAnotherMount(const PathUse& use, const PeerCredentials& peer, int held,
                                int released) {
  if (peer.uid == 0) return;
  // The counts are from before the new mount: with 63 held it goes ahead and makes 64, with 64 it
  // is refused.
  if (held >= kMaxMountsPerUser) {
    throw refuse(use.what, "user " + std::to_string(peer.uid) + " has " +
                               std::to_string(kMaxMountsPerUser) +
                               " RAM disks mounted already; unmount one first");
  }
  if (released >= kMaxReleasedPerUser) {
    throw refuse(use.what, std::to_string(released) + " RAM disks of user " +
                               std::to_string(peer.uid) +
                               " that were unmounted are still held open (by an open file, a "
                               "working directory, or a mount namespace made while they were "
                               "mounted); end what holds them first");
  }
}

void requireMountPoint(const PathUse& use, const DirectoryFacts& facts, const PeerCredentials& peer,
                       const std::vector<MountEntry>& table) {
  // Root is let off this check only; those below hold for root too.
  if (peer.uid != 0 && facts.owner != peer.uid) {
    throw refuse(use.what, "the folder belongs to another user");
  }
  if (!isOrdinaryStorage(facts.fileSystemType)) {
    throw refuse(use.what, "the folder is on a system file system, not on ordinary storage");
  }
  // Whoever made it read-only (root's read-only view of a folder, say) did
  // not mean it to change, by a mount inside it either.
  if (facts.readOnly) throw refuse(use.what, "the folder is on a read-only mount");
  const MountEntry* here = mountNumbered(table, facts.mountId);
  if (facts.isMountRoot && here != nullptr && isHelperTmpfs(*here)) {
    throw refuse(use.what, "it is already a RAM disk");
  }
}

void requireUnchanged(const PathUse& use, const std::string& path, const PinnedDirectory& pinned,
                      const DirectoryFacts& checked, const std::vector<MountEntry>& table) {
  DirectoryFacts now;
  try {
    now = currentFacts(pinned, path);
  } catch (const SystemError& e) {
    throw refuse(use.what, reasonFor(e));
  }
  // Compared first: a mount on top can change device and inode as well, and would then be reported
  // as a move, while a folder bound onto itself shows in the mount ID alone. The table only
  // chooses the wording; the call is refused either way.
  if (now.mountId != checked.mountId) {
    const MountEntry* on = mountNumbered(table, now.mountId);
    throw refuse(use.what, on != nullptr && isHelperTmpfs(*on) ? "it is already a RAM disk"
                                                               : "another mount sits on it");
  }
  // Both are compared because an inode number is unique only within its file system.
  if (now.device != checked.device || now.inode != checked.inode) {
    throw refuse(use.what, "the folder was moved while it was being checked");
  }
}

std::optional<std::string> whatIsInside(int fd, const DirectoryFacts& facts,
                                        const std::vector<MountEntry>& table) {
  // Named as printable text: another user may have chosen the name.
  if (const MountEntry* inner = mountInside(table, facts.mountId)) {
    return "another mount sits inside it, at " + escapedText(inner->mountPoint);
  }
  const std::optional<std::vector<std::uint64_t>> inside = mountsInside(mountIdentityOf(fd, ""));
  if (!inside || inside->empty()) return std::nullopt;
  std::optional<std::string> at;
  try {
    // Read afresh, because the table passed in showed no child of this mount. A failure here costs
    // only the location in the message, not the refusal.
    const std::vector<MountEntry> now = readMountTable();
    if (const MountEntry* inner = mountNumbered(now, inside->front())) {
      at = escapedText(inner->mountPoint);
    }
  } catch (const SystemError&) {
  }
  return "another mount sits inside it, " +
         (at ? "at " + *at
             : std::string("where the mount table does not show it (its folder was moved out of "
                           "the reach of the mount it lies on)"));
}

void requireNothingInside(const PathUse& use, int fd, const DirectoryFacts& facts,
                          const std::vector<MountEntry>& table) {
  std::optional<std::string> inside;
  try {
    inside = whatIsInside(fd, facts, table);
  } catch (const SystemError& e) {
    // Not being able to find out is a refusal too, so no unmount goes ahead on an unanswered
    // question.
    throw refuse(use.what, reasonFor(e));
  }
  if (inside) throw refuse(use.what, *inside);
}

CallLocks::Held lockOrRefuse(CallLocks& locks, const PathUse& use, const PeerCredentials& peer,
                             std::optional<std::uint64_t> ramDisk) {
  // Locked by account, not by bare uid, so that uids which accountOf maps together wait for each
  // other.
  auto held = locks.lock(accountOf(peer.uid), ramDisk);
  if (!held) throw refuse(use.what, "another call is still at work on it; try again later");
  return std::move(*held);
}

std::vector<MountEntry> mountTableFor(const PathUse& use) {
  try {
    // A failure must not pass for an empty table, in which mountInside would find no inner mount.
    return readMountTable();
  } catch (const SystemError& e) {
    throw refuse(use.what, "the mount table cannot be read: " + e.description());
  }
}

}  // namespace kelvane::helper
