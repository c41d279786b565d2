// The folder that a mount covers, reached without unmounting anything.
//
// A RAM disk hides the folder it is mounted on. To bring that folder up to
// date while the RAM disk still answers at its path (read-only, so that no
// write can land in the folder and be overwritten), the helper makes a copy
// of the mount beneath, rooted at the covered folder (so that nothing above
// it can be reached through it), and attaches it at a folder of the caller's
// for as long as the caller needs it. Attached in the helper's namespace, it
// carries the kernel's protections of such mounts: a user cannot move it,
// mount on it or change its flags. (A detached copy handed out as a
// descriptor would carry none of them.)
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace kelvane {

// The covered folder of the mount whose root `mountRootFd` is: a detached,
// private copy of the parent mount (its mounts inside not taken along, its
// flags kept), rooted at the folder named `name` there. `parentMountId` is the parent
// mount's id from the mount table; when ".." of the mount root is not on
// that mount (the mount point is itself the root of another mount), it
// throws SystemError(EXDEV) rather than reach further down. `name` is one
// path component, never followed if a link. Needs CAP_SYS_ADMIN. Throws
// SystemError.
UniqueFd openCoveredFolder(int mountRootFd, std::uint64_t parentMountId, const std::string& name,
                           const std::string& path);

// Attaches the detached mount `mountFd` on the folder `targetFd` (an O_PATH
// descriptor). Afterwards `mountFd` is the attached mount's root, for
// detachMount. Throws SystemError.
void attachMount(int mountFd, int targetFd, const std::string& path);

}  // namespace kelvane
