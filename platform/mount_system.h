// The Linux calls behind the helper's tmpfs mounts. A path is resolved once,
// refusing symbolic links anywhere in it, into an O_PATH descriptor; every
// later check and the mount itself act on that descriptor, never on the path
// again, so swapping a component for a link after the check changes nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace kelvane {

// For the life of the object, the calling thread's file-system identity
// (fsuid, fsgid) is the given user's: permission checks of lookups and
// mkdir are that user's, and new folders belong to that user. Confirmed
// after the switch; throws SystemError(EPERM) when the switch did not take.
// Needs a process without supplementary groups (see dropSupplementaryGroups).
class ScopedFsIdentity {
 public:
  ScopedFsIdentity(uid_t uid, gid_t gid);
  ~ScopedFsIdentity();
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ScopedFsIdentity& operator=(const ScopedFsIdentity&) = delete;

 private:
  uid_t previousUid_;
  gid_t previousGid_;
};

// Root's supplementary groups would otherwise count in checks made under a
// user's file-system identity. Process-wide; call once at start-up.
void dropSupplementaryGroups();

struct PinnedDirectory {
  UniqueFd fd;                       // O_PATH descriptor of the directory
  std::vector<std::string> created;  // folders made on the way, outermost first
};

// Resolves the absolute `path` one component at a time from "/", with
// RESOLVE_NO_SYMLINKS. With `createMissing`, each missing component is made
// with mkdirat(`mode`, less the umask) under the current file-system
// identity. Throws
// SystemError: ELOOP for a link anywhere, ENOTDIR, ENOENT, EACCES, ...
// `path` must be absolute with no "." or ".." components.
PinnedDirectory pinDirectory(const std::string& path, bool createMissing, mode_t mode = 0755);

struct DirectoryFacts {
  uid_t owner = 0;
  bool isMountRoot = false;  // the root of a mount (the topmost one at the path)
  bool isTmpfs = false;
};
DirectoryFacts directoryFacts(int fd, const std::string& path);  // throws SystemError

// Creates a tmpfs (size=<sizeInMB>m, uid, gid, mode 0755, nosuid, nodev)
// and attaches it on the pinned directory. Throws SystemError with the
// failing call's errno.
void mountTmpfs(int directoryFd, std::int64_t sizeInMB, uid_t uid, gid_t gid,
                const std::string& path);

// A path through which a program run by root reaches what `fd` refers to,
// without looking up any name again: /proc/<this process>/fd/<fd>. For tools
// that take a path where the checked descriptor must be used.
std::string descriptorPath(int fd);

// Lazily detaches the mount whose root `fd` is (umount2 MNT_DETACH through
// /proc/self/fd). Throws SystemError.
void detachMount(int fd, const std::string& path);

}  // namespace kelvane
