// The Linux calls behind the helper's tmpfs mounts. A path is resolved once,
// refusing symbolic links anywhere in it, into an O_PATH descriptor; every
// later check and the mount itself act on that descriptor, never on the path
// again, so swapping a component for a link after the check changes nothing.
#pragma once

#include <sys/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/owner_namespace.h"
#include "platform/system_error.h"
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
  UniqueFd parent;                   // the same of its parent; empty for "/"
  std::string name;                  // its name in the parent
  std::vector<std::string> created;  // folders made on the way, outermost first
};

// Why pinDirectory failed: at a component that exists (or should), or while
// making a missing one. The errno and the component's path are those of the
// SystemError.
class PinError : public SystemError {
 public:
  enum class Step { resolve, create };
  PinError(Step step, const SystemError& error) : SystemError(error), step(step) {}
  Step step;
};

// Resolves the absolute `path` one component at a time from "/", with
// RESOLVE_NO_SYMLINKS. With `createMissing`, each missing component is made
// with mkdirat(`mode`, less the umask) under the current file-system
// identity. Throws PinError: ELOOP for a link anywhere, ENOTDIR, ENOENT,
// EACCES, ... `path` must be absolute with no "." or ".." components.
PinnedDirectory pinDirectory(const std::string& path, bool createMissing, mode_t mode = 0755);

// What lstat says of a node, as far as the checks ask.
struct NodeFacts {
  enum class Kind { regular, directory, symbolicLink, blockDevice, other };
  Kind kind = Kind::other;
  uid_t owner = 0;
};

// What lstat says of the last component of `path` (which may be anything:
// a file, a device, nothing), its folder resolved as pinDirectory does.
// nullopt when nothing is there. Throws PinError for the folder.
std::optional<NodeFacts> statWithoutLinks(const std::string& path);

// What lstat says of `name` in the folder open at `folderFd`; nullopt when
// nothing is there. Throws SystemError ("stat", `path`) for other failures.
std::optional<NodeFacts> statInFolder(int folderFd, const std::string& name,
                                      const std::string& path);

struct DirectoryFacts {
  dev_t device = 0;  // with inode: which folder it is
  ino_t inode = 0;
  uid_t owner = 0;
  bool isMountRoot = false;  // the root of a mount (the topmost one at the path)
  bool isTmpfs = false;
  bool readOnly = false;             // the mount it is on, or its file system, is read-only
  std::uint64_t fileSystemType = 0;  // statfs f_type, a *_MAGIC of <linux/magic.h>
  std::uint64_t mountId = 0;         // the mount it is on, as /proc/self/mountinfo numbers it
  bool noExec = false;               // the mount it is on runs no programs (noexec)
  bool noSymfollow = false;          // ... and follows no symbolic links (nosymfollow)
};
DirectoryFacts directoryFacts(int fd, const std::string& path);  // throws SystemError

// Which folder and mount the pinned folder's name leads to now (device,
// inode, mountId, isMountRoot only), looked up again in its pinned parent
// without following links: another folder when it was renamed, the root of
// a mount when something was mounted on it since. Asks no file system for
// fresh attributes. Throws SystemError.
DirectoryFacts currentFacts(const PinnedDirectory& pinned, const std::string& path);

// The source name of every tmpfs the helper mounts. Only root can mount in
// the helper's namespace, so a tmpfs there with this source is the helper's.
inline constexpr const char* kHelperMountSource = "kelvane";

// What a new mount may not do beyond nosuid and nodev.
struct MountRestrictions {
  bool noExec = false;
  bool noSymfollow = false;
};

// Creates a tmpfs (source kHelperMountSource, size=<sizeInBytes>,
// nr_inodes=tmpfsInodesFor(size), uid, gid, mode 0755, nosuid, nodev, and
// `restrictions`) as a
// mount attached nowhere yet; its root, open. The mount has its ids
// already (mountIdentityOf), so it can be recorded before anyone can reach
// it, and it ends with the descriptor unless attachMount()
// (covered_folder.h) placed it. With
// `owners`, the tmpfs is made from fileSystemContextOwnedBy(owners): only
// those ids can own its files or be named in its ACLs (`uid` and `gid` must
// be among them). Throws SystemError with the failing call's errno; `path`
// is only for its text.
UniqueFd makeTmpfs(std::uint64_t sizeInBytes, uid_t uid, gid_t gid, const std::string& path,
                   const OwnerIds* owners = nullptr, MountRestrictions restrictions = {});

// A path through which a program run by root reaches what `fd` refers to,
// without looking up any name again: /proc/<this process>/fd/<fd>. For tools
// that take a path where the checked descriptor must be used.
std::string descriptorPath(int fd);

// Lazily detaches the mount whose root `fd` is (umount2 MNT_DETACH through
// /proc/self/fd): exactly the mount that was checked, whatever happened to
// its name since. (A plain umount2 would need a name, which a user can
// point at another mount by renaming folders in a mount namespace of their
// own, and the descriptor itself keeps the mount busy.) Throws SystemError.
void detachMount(int fd, const std::string& path);

// Makes the file system whose root `fd` is read-only, or writable again, for
// every mount of it: a superblock change, so that no other mount of the
// same RAM disk (a bind, a copy in another namespace) stays writable. The
// kernel refuses with EBUSY while any file on it is open for writing (or
// deleted but still open): then nothing changes. Throws SystemError.
void setFileSystemReadOnly(int fd, bool readOnly, const std::string& path);

// The same for the one mount whose root `fd` is: refused with EBUSY only
// while a file is open for writing through this mount. Throws SystemError.
void setMountReadOnly(int fd, bool readOnly, const std::string& path);

// How many files and folders a RAM disk of `sizeInBytes` may hold: one per
// 4 KiB, at least 1024. Each takes kernel memory that the size does not
// count (about 0.75 KiB, 1.6 KiB with the largest ACLs a RAM disk made
// with OwnerIds allows), so that without a limit a small RAM disk of empty
// files could take gigabytes.
std::uint64_t tmpfsInodesFor(std::uint64_t sizeInBytes);

// Gives the tmpfs whose root `fd` is a new size limit, in bytes, keeping its
// content, and the file limit that goes with it (tmpfsInodesFor). The
// kernel refuses (EINVAL) a limit below what it holds. Throws SystemError.
void setTmpfsSize(int fd, std::uint64_t sizeInBytes, const std::string& path);

// The same with the file limit given: `inodes` files and folders at most.
// Both must be above 0 (0 would mean no limit). Throws SystemError.
void setTmpfsLimits(int fd, std::uint64_t sizeInBytes, std::uint64_t inodes,
                    const std::string& path);

// The files and folders a mounted file system holds (statfs), at `fd`.
// Throws SystemError.
std::uint64_t inodesInUse(int fd, const std::string& path);

// The bytes a mounted file system holds (statfs: blocks in use), at `fd`.
// Throws SystemError.
std::uint64_t bytesInUse(int fd, const std::string& path);

}  // namespace kelvane
