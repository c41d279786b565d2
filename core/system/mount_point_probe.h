// The one rule for "is this folder a mount point", shared by both programs.
#pragma once

#include <functional>
#include <string>

namespace kelvane {

// Services hold the test as a value so that tests can give them a fake.
using MountPointTest = std::function<bool(const std::string& path)>;

namespace MountPointProbe {

// True when `path` (not following a final symbolic link) is on another
// device than its parent, or is its own parent ("/"). A path that cannot be
// read, and a symbolic link, are not mount points. Never fails.
bool isMountPoint(const std::string& path);

// True when what is mounted at `path` (not following a final symbolic
// link) is a RAM disk the helper made for the user this process runs as,
// mounted whole: not another user's RAM disk, a bind of part of one, nor
// anything else that someone mounted there, which a command would
// otherwise take for its volume's RAM disk and copy, freeze or unmount.
// Never fails.
bool isOwnRAMDisk(const std::string& path);

}  // namespace MountPointProbe
}  // namespace kelvane
