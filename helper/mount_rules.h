// Which folders the helper mounts on and which mounts it takes down, decided
// on the pinned folder's facts and this namespace's mount table.
//
// - A mount point's own file system must be one where folders are ordinary
//   storage. Pseudo file systems are refused: a user owns /proc/<pid> and a
//   cgroup folder delegated to them, and a RAM disk there would feed forged
//   files to root's programs.
// - The helper's tmpfs mounts carry the source kHelperMountSource, which only
//   root can give in this namespace; a user may take down only those, and
//   only their own. Root may take down any tmpfs.
// - Nothing is taken down while another mount sits inside it: a detach takes
//   the inner ones along, and they may be another user's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/call_locks.h"
#include "helper/caller_paths.h"
#include "helper/peer_credentials.h"
#include "platform/mount_table.h"

namespace kelvane::helper {

// How many RAM disks the helper holds for one user (not root) at once.
inline constexpr int kMaxMountsPerUser = 64;
// And of RAM disks unmounted but still held open somewhere: each keeps one
// of root's inotify watches and, for a user's, one of root's user
// namespaces, whoever holds it.
inline constexpr int kMaxReleasedPerUser = 256;

// The entry of the mount numbered `id`; nullptr when the table has none.
const MountEntry* mountNumbered(const std::vector<MountEntry>& table, std::uint64_t id);

// A tmpfs the helper mounted: its source, and mounted from its root.
bool isHelperTmpfs(const MountEntry& entry);

// The mount ID of the helper's RAM disk that the folder lies in (or is the
// root of), for its lock; nullopt when it lies on anything else.
std::optional<std::uint64_t> ramDiskHolding(const DirectoryFacts& facts,
                                            const std::vector<MountEntry>& table);

// `path` (absolute, plain: requirePlainPath) as the mount table writes
// it: no "//", no final "/".
std::string canonicalPath(const std::string& path);

// Whether something is mounted at `path` (compared as the table writes
// paths: no repeated or trailing slash).
bool isMountedAt(const std::vector<MountEntry>& table, const std::string& path);

// The first mount whose parent is `id`; nullptr when none.
const MountEntry* mountInside(const std::vector<MountEntry>& table, std::uint64_t id);

// The reserved locations, refused with code reservedLocation before any
// folder is made: the macOS app-sandbox trees and the Linux system trees.
void requireNoReservedLocation(const std::string& path, const PeerCredentials& peer);

// A user (not root) holds fewer than kMaxMountsPerUser RAM disks and fewer
// than kMaxReleasedPerUser unmounted ones still alive: `held` and
// `released` count those of its account (uid_accounts.h). Throws Refusal.
void requireRoomForAnotherMount(const PathUse& use, const PeerCredentials& peer, int held,
                                int released);

// The checks of a folder the helper is asked to mount on: the caller owns
// it (root: any), its file system is ordinary storage, the mount it is on
// is writable, and it is not the root of a RAM disk already. Throws
// Refusal.
void requireMountPoint(const PathUse& use, const DirectoryFacts& facts, const PeerCredentials& peer,
                       const std::vector<MountEntry>& table);

// Made under the call's locks, just before the mount: the folder's name
// still leads to the folder that was checked, and nothing has been mounted
// on it since (a second call for the same folder, say). Throws Refusal.
void requireUnchanged(const PathUse& use, const std::string& path, const PinnedDirectory& pinned,
                      const DirectoryFacts& checked, const std::vector<MountEntry>& table);

// The checks of a mount the helper is asked to take down, open at `fd`:
// nothing mounted inside it, as the table shows and, where the kernel
// lists mounts by id, as it does (the table leaves out a mount whose
// folder was moved out of the reach of its parent's root, and this one may
// be such). Throws Refusal naming the inner mount.
void requireNothingInside(const PathUse& use, int fd, const DirectoryFacts& facts,
                          const std::vector<MountEntry>& table);
// What requireNothingInside refuses for ("another mount sits inside it,
// at ..."); nullopt when nothing is inside. Throws SystemError.
std::optional<std::string> whatIsInside(int fd, const DirectoryFacts& facts,
                                        const std::vector<MountEntry>& table);

// The call's locks (call_locks.h); refused as busy when they are not had
// in time.
CallLocks::Held lockOrRefuse(CallLocks& locks, const PathUse& use, const PeerCredentials& peer,
                             std::optional<std::uint64_t> ramDisk);

// The mount table, its failure a refusal.
std::vector<MountEntry> mountTableFor(const PathUse& use);

}  // namespace kelvane::helper
