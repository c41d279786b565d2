// The folder that a mount covers, reached without unmounting anything.
//
// A RAM disk hides the folder it is mounted on. To bring that folder up to
// date while the RAM disk still answers at its path (read-only, so that no
// write can land in the folder and be overwritten), the helper hands out a
// private copy of the mount beneath, rooted at the covered folder, so that
// nothing above the folder can be reached through it. The copy is attached
// inside a tiny detached tmpfs of its own, as <holder>/folder: a path whose
// last component is a link (/proc/PID/fd/N) is taken by rclone's --links for
// a link, not a folder, so the folder must be one step below the
// descriptor. Nothing is attached anywhere in any mount namespace: the whole
// tree goes when the last descriptor of it is closed, also when its holder
// dies.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace kelvane {

// The name of the covered folder in the holder.
inline constexpr const char* kCoveredFolderName = "folder";

// The covered folder of the mount whose root `mountRootFd` is: a descriptor
// of the holder's root (a detached tmpfs, root's, mode 0711), with a
// detached, writable copy of the parent mount (its mounts inside not taken
// along), rooted at the folder named `name` there, attached at
// kCoveredFolderName.
// `parentMountId` is the parent mount's id from the mount table; when ".."
// of the mount root is not on that mount (the mount point is itself the
// root of another mount), it throws SystemError(EXDEV) rather than reach
// further down. `name` is one path component, never followed if a link.
// Needs CAP_SYS_ADMIN. Throws SystemError.
UniqueFd openCoveredFolder(int mountRootFd, std::uint64_t parentMountId, const std::string& name,
                           const std::string& path);

}  // namespace kelvane
