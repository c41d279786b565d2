/*
 * Walks paths into O_PATH descriptors and makes tmpfs mounts, inspects them and changes them
 * through such descriptors. pinDirectory is the entry for names: it opens one component at a time
 * with openBeneath, and its result carries the descriptors that currentFacts later compares
 * against. New mounts go through fsopen, fsconfig and fsmount, while changes to a mounted file
 * system go through fspick, fsconfig and a reconfigure. Failures surface as SystemError, built
 * from errno right after the failing call. Nothing is cached between calls; only ScopedFsIdentity
 * and dropSupplementaryGroups alter state of the thread or process.
 */
#include "platform/mount_system.h"

// glibc's <sys/mount.h> must come before <linux/mount.h>.
#include <sys/mount.h>
// clang-format off
#include <linux/mount.h>
// clang-format on
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/system_error.h"

namespace kelvane {
namespace {

// statfs's flag for a nosymfollow mount; newer than this C library's
// headers.
constexpr unsigned long kStNoSymfollow = 0x2000;

// Opens the single component `name` in `parent`, or returns -1 with errno set, which callers must
// read before any other call. Crossing into a mount is allowed (no RESOLVE_NO_XDEV), so a file
// system mounted on `name` is what gets opened.
int openBeneath(int parent, const std::string& name) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof how));
}

// Wrap the system call directly in the argument: errno is read only here, so another call in
// between could replace it.
void check(long result, const char* operation, const std::string& path) {
  if (result < 0) throw errnoError(errno, operation, path);
}

// Which folder, its owner and its mount, from what statx said.
DirectoryFacts factsOf(const struct statx& info, const std::string& path) {
  // The kernel marks in stx_mask which fields it filled. Without this test an unsupported mount ID
  // would pass as 0 and compare equal between different mounts.
  if (!(info.stx_mask & STATX_MNT_ID)) throw errnoError(ENOSYS, "statx", path);
  DirectoryFacts facts;
  facts.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  facts.inode = info.stx_ino;
  facts.owner = info.stx_uid;
  // The mask tells whether the kernel reports this attribute at all, so false means either "not a
  // mount root" or "not known".
  facts.isMountRoot = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                      (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  facts.mountId = info.stx_mnt_id;
  return facts;
}

}  // namespace

// The ID -1 is never valid, so passing it changes nothing and just returns the current ID. That is
// how the previous IDs are saved and how the switch is confirmed.
ScopedFsIdentity::ScopedFsIdentity(uid_t uid, gid_t gid)
    : previousUid_(static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)))),
      previousGid_(static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)))) {
  ::setfsgid(gid);
  ::setfsuid(uid);
  // setfsuid and setfsgid report no errors; read the identity back instead.
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid) {
    ::setfsuid(previousUid_);
    ::setfsgid(previousGid_);
    // The destructor does not run for an object whose constructor throws, so the old identity has
    // to be restored before this point.
    throw errnoError(EPERM, "setfsuid");
  }
}

// The identity belongs to a thread, so the object must be destroyed on the thread that made it,
// and nested ones in reverse order.
ScopedFsIdentity::~ScopedFsIdentity() {
  ::setfsuid(previousUid_);
  ::setfsgid(previousGid_);
}

void dropSupplementaryGroups() {
  if (::setgroups(0, nullptr) != 0) throw errnoError(errno, "setgroups");
}

PinnedDirectory pinDirectory(const std::string& path, bool createMissing, mode_t mode) {
  auto invalid = [&] {
    return PinError(PinError::Step::resolve, errnoError(EINVAL, "resolve", path));
  };
  if (!path.starts_with('/')) throw invalid();
  PinnedDirectory pinned;
  pinned.fd = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!pinned.fd) throw PinError(PinError::Step::resolve, errnoError(errno, "open", "/"));
  std::string walked;
  std::size_t start = 1;
  // For "/a/b" (size 4) the first round has start 1, end 2 and name "a", the second start 3, end 4
  // and name "b"; start 5 then ends the loop. Doubled and trailing slashes give empty names, which
  // are skipped. "/" gives nothing else, so `parent` and `name` stay empty.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    // A "." would open the same folder again and leave it as its own parent, which breaks the
    // later lookup of `name` in `parent`.
    if (name == "." || name == "..") throw invalid();
    walked += "/" + name;
    int fd = openBeneath(pinned.fd.get(), name);
    if (fd < 0 && errno == ENOENT && createMissing) {
      // EEXIST means that someone else made the component since the failed open. It is used all
      // the same, but is left out of `created`, which lists only folders made by this call.
      if (::mkdirat(pinned.fd.get(), name.c_str(), mode) == 0) {
        pinned.created.push_back(walked);
      } else if (errno != EEXIST) {
        throw PinError(PinError::Step::create, errnoError(errno, "mkdir", walked));
      }
      // Opened by the same rules as before, so a link put in place of the new folder fails here
      // with ELOOP.
      fd = openBeneath(pinned.fd.get(), name);
    }
    if (fd < 0) throw PinError(PinError::Step::resolve, errnoError(errno, "open", walked));
    // The folder just left becomes the parent before `fd` is replaced, so the two always stand for
    // neighbouring levels.
    pinned.parent = std::move(pinned.fd);
    pinned.name = name;
    pinned.fd = UniqueFd(fd);
  }
  return pinned;
}

std::optional<NodeFacts> statWithoutLinks(const std::string& path) {
  const auto slash = path.rfind('/');
  // Without a slash, npos + 1 wraps to 0 and `name` is the whole path, which is refused below.
  // "/dev/sda" splits into "/dev" and "sda"; "/dev/" has no last component and is refused too.
  const std::string name = path.substr(slash + 1);
  if (slash == std::string::npos || name.empty() || name == "." || name == "..") {
    throw PinError(PinError::Step::resolve, errnoError(EINVAL, "resolve", path));
  }
  // Outside the try block, so that a PinError from here keeps its own step instead of being
  // wrapped again.
  const PinnedDirectory folder = pinDirectory(slash == 0 ? "/" : path.substr(0, slash), false);
  try {
    return statInFolder(folder.fd.get(), name, path);
  } catch (const SystemError& e) {
    throw PinError(PinError::Step::resolve, e);
  }
}

std::optional<NodeFacts> statInFolder(int folderFd, const std::string& name,
                                      const std::string& path) {
  struct stat info {};
  if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    using Kind = NodeFacts::Kind;
    // Links are classed as links because the call did not follow them; character devices, pipes
    // and sockets end up as `other`.
    const Kind kind = S_ISREG(info.st_mode)   ? Kind::regular
                      : S_ISDIR(info.st_mode) ? Kind::directory
                      : S_ISLNK(info.st_mode) ? Kind::symbolicLink
                      : S_ISBLK(info.st_mode) ? Kind::blockDevice
                                              : Kind::other;
    return NodeFacts{kind, info.st_uid};
  }
  if (errno == ENOENT) return std::nullopt;
  throw errnoError(errno, "stat", path);
}

DirectoryFacts directoryFacts(int fd, const std::string& path) {
  struct statx info {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no name is looked up.
  check(::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &info), "statx", path);
  struct statfs fs {};
  check(::fstatfs(fd, &fs), "statfs", path);
  DirectoryFacts facts = factsOf(info, path);
  facts.isTmpfs = static_cast<unsigned long>(fs.f_type) == TMPFS_MAGIC;
  facts.readOnly = (fs.f_flags & ST_RDONLY) != 0;
  facts.fileSystemType = static_cast<std::uint64_t>(fs.f_type);
  facts.noExec = (fs.f_flags & ST_NOEXEC) != 0;
  facts.noSymfollow = (fs.f_flags & kStNoSymfollow) != 0;
  return facts;
}

DirectoryFacts currentFacts(const PinnedDirectory& pinned, const std::string& path) {
  UniqueFd now;
  // "/" has no parent to look it up in, so its own descriptor is asked instead.
  if (pinned.parent) {
    now = UniqueFd(openBeneath(pinned.parent.get(), pinned.name));
    check(now.get(), "open", path);
  }
  // Cached attributes only (AT_STATX_DONT_SYNC), and no statfs: a file
  // system of a user's (FUSE) is never asked, so it cannot stall the call
  // while it holds its locks. Which folder and which mount come from the
  // kernel's own records.
  struct statx info {};
  check(::statx(now ? now.get() : pinned.fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                STATX_INO | STATX_MNT_ID, &info),
        "statx", path);
  return factsOf(info, path);
}

UniqueFd makeTmpfs(std::uint64_t sizeInBytes, uid_t uid, gid_t gid, const std::string& path,
                   const OwnerIds* owners, MountRestrictions restrictions) {
  UniqueFd context;
  if (owners) {
    try {
      context = fileSystemContextOwnedBy("tmpfs", *owners);
    } catch (const SystemError& e) {
      // Thrown anew so that the text names `path`; the code and operation stay those of the
      // failing step.
      throw errnoError(e.code(), e.operation(), path);
    }
  } else {
    context = UniqueFd(static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
    check(context.get(), "fsopen", path);
  }
  const std::pair<const char*, std::string> options[] = {
      {"source", kHelperMountSource},
      {"size", std::to_string(sizeInBytes)},
      {"nr_inodes", std::to_string(tmpfsInodesFor(sizeInBytes))},
      {"uid", std::to_string(uid)},
      {"gid", std::to_string(gid)},
      {"mode", "0755"},
  };
  for (const auto& [key, value] : options) {
    check(::syscall(SYS_fsconfig, context.get(), FSCONFIG_SET_STRING, key, value.c_str(), 0),
          "fsconfig", path);
  }
  // The file system comes into being here from the options collected above, so all of them must be
  // set before this call.
  check(::syscall(SYS_fsconfig, context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0),
        "fsconfig", path);
  // These attributes belong to the mount, not to the file system, so they are given to fsmount
  // rather than as options.
  unsigned attributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
  if (restrictions.noExec) attributes |= MOUNT_ATTR_NOEXEC;
  if (restrictions.noSymfollow) attributes |= MOUNT_ATTR_NOSYMFOLLOW;
  UniqueFd mount(
      static_cast<int>(::syscall(SYS_fsmount, context.get(), FSMOUNT_CLOEXEC, attributes)));
  check(mount.get(), "fsmount", path);
  return mount;
}

// Uses the process ID because "self" would mean the reading program. The path works only while
// this process keeps `fd` open.
std::string descriptorPath(int fd) {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
}

void detachMount(int fd, const std::string& path) {
  // umount2 follows this link to the mount because UMOUNT_NOFOLLOW is not given.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  check(::umount2(self.c_str(), MNT_DETACH), "umount", path);
}

void setFileSystemReadOnly(int fd, bool readOnly, const std::string& path) {
  UniqueFd context(::fspick(fd, "", FSPICK_EMPTY_PATH | FSPICK_CLOEXEC | FSPICK_NO_AUTOMOUNT));
  if (!context) throw errnoError(errno, "fspick", path);
  // This only records the flag in the context; the reconfigure below applies it.
  check(::fsconfig(context.get(), FSCONFIG_SET_FLAG, readOnly ? "ro" : "rw", nullptr, 0),
        "fsconfig", path);
  check(::fsconfig(context.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0), "remount", path);
}

void setMountReadOnly(int fd, bool readOnly, const std::string& path) {
  // Only the read-only bit is named, so nosuid, nodev and the rest keep their state. Without
  // AT_RECURSIVE, mounts beneath this one are untouched.
  mount_attr attributes{};
  (readOnly ? attributes.attr_set : attributes.attr_clr) = MOUNT_ATTR_RDONLY;
  check(::mount_setattr(fd, "", AT_EMPTY_PATH, &attributes, sizeof attributes), "mount_setattr",
        path);
}

void setTmpfsSize(int fd, std::uint64_t sizeInBytes, const std::string& path) {
  setTmpfsLimits(fd, sizeInBytes, tmpfsInodesFor(sizeInBytes), path);
}

void setTmpfsLimits(int fd, std::uint64_t sizeInBytes, std::uint64_t inodes,
                    const std::string& path) {
  if (sizeInBytes == 0 || inodes == 0) throw errnoError(EINVAL, "remount", path);
  UniqueFd context(::fspick(fd, "", FSPICK_EMPTY_PATH | FSPICK_CLOEXEC | FSPICK_NO_AUTOMOUNT));
  if (!context) throw errnoError(errno, "fspick", path);
  const std::string size = std::to_string(sizeInBytes);
  const std::string files = std::to_string(inodes);
  // Both limits go into one context and are applied by a single reconfigure.
  check(::fsconfig(context.get(), FSCONFIG_SET_STRING, "size", size.c_str(), 0), "fsconfig", path);
  check(::fsconfig(context.get(), FSCONFIG_SET_STRING, "nr_inodes", files.c_str(), 0), "fsconfig",
        path);
  check(::fsconfig(context.get(), FSCONFIG_CMD_RECONFIGURE, nullptr, nullptr, 0), "remount", path);
}

std::uint64_t tmpfsInodesFor(std::uint64_t sizeInBytes) {
  // 16 MiB gives 16777216 / 4096 = 4096 inodes; 1 MiB would give 256 and is raised to 1024. The
  // minimum applies below 4 MiB.
  return std::max<std::uint64_t>(1024, sizeInBytes / 4096);
}

std::uint64_t inodesInUse(int fd, const std::string& path) {
  struct statfs status {};
  check(::fstatfs(fd, &status), "statfs", path);
  return static_cast<std::uint64_t>(status.f_files - status.f_ffree);
}

std::uint64_t bytesInUse(int fd, const std::string& path) {
  struct statfs status {};
  check(::fstatfs(fd, &status), "statfs", path);
  // Widened before multiplying, to count in 64 bits: 4096 blocks with 4000 free, of 4096 bytes
  // each, give 96 * 4096 = 393216.
  return static_cast<std::uint64_t>(status.f_blocks - status.f_bfree) * status.f_bsize;
}

}  // namespace kelvane
