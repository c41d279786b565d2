// Whether a rename could bring something that a mount hides into the
// folder beneath a RAM disk while it is attached for a save. That copy of
// the mount beneath is non-recursive, so whatever comes in shows without
// the mounts that hid parts of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "helper/caller_paths.h"
#include "helper/peer_credentials.h"
#include "platform/mount_table.h"

namespace kelvane::helper {

// The copy of the mount beneath shows, without what hides it, whatever a
// rename brings into the covered folder while it is attached, from a
// namespace of the caller's own, or through another mount of the same
// file system, too. So no mount on that file system (through any of its
// mounts) that hides what its maker may see and others not (root's; not
// users' RAM disks, nor a user's FUSE mount, nor what the helper
// attached) may lie inside the covered folder, or where anyone but root
// could move it: every folder above it that is not above the covered
// folder too must be root's alone to change.
// `ramDisks` are the table ids of the users' RAM disks; what lies in
// `runDirectory` is the helper's own. Root is not asked. Throws Refusal.
// `listedBefore`: every mount's unique id (allMountIDs), asked before
// `table` was read; nullopt where the kernel lists no mounts by id.
void requireNoMaskToMoveIn(const PathUse& use, const MountEntry& ramDisk,
                           const std::vector<MountEntry>& table,
                           const std::optional<std::vector<std::uint64_t>>& listedBefore,
                           const std::vector<std::uint64_t>& ramDisks,
                           const std::filesystem::path& runDirectory, const PeerCredentials& peer);

}  // namespace kelvane::helper
