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

}  // namespace MountPointProbe
}  // namespace kelvane
