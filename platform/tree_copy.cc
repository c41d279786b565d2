/*
 * Makes one folder tree match another, whole by hard links or entry by entry by copying. linkTree
 * shares the regular files between both trees, so a write in place through one shows in the other;
 * unlinkSharedFiles takes such files out of a tree again, and copyEntry puts a separate file at
 * one path. copyEntry works from open folder descriptors and follows no link below the roots,
 * while linkTree and unlinkSharedFiles go by path names. Failures are thrown as SystemError.
 */
#include "platform/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/folder_views.h"
#include "platform/mount_identity.h"
#include "platform/system_error.h"
#include "platform/tree_modes.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// The names in an open listing of `folder`, without "." and ".."; closes it.
std::vector<std::string> namesListed(DIR* listing, const fs::path& folder) {
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  // Saved before closedir, which may set errno itself. At a normal end it is 0, because errno is
  // cleared before each readdir.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) throw errnoError(error, "readdir", folder.string());
  return names;
}

// The names in a folder, without "." and "..".
std::vector<std::string> namesIn(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) throw errnoError(errno, "opendir", folder.string());
  return namesListed(listing, folder);
}

struct stat lstatOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw errnoError(errno, "lstat", path.string());
  return status;
}

void setTimes(const fs::path& path, const struct stat& status) {
  const timespec times[2] = {status.st_atim, status.st_mtim};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw errnoError(errno, "utimensat", path.string());
  }
}

std::string linkTarget(const fs::path& path, const struct stat& status) {
  // One byte more than the size lstat gave. readlink adds no terminator, so the string is cut to
  // the count returned: the target "a/b" has size 3, gets a buffer of 4 and ends at 3.
  std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) throw errnoError(errno, "readlink", path.string());
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// As root, what the copy makes (folders, links) gets its source's owner, as
// the files linked there have: a folder of a service's or of another
// user's stays theirs.
void giveOwner(const fs::path& path, const struct stat& source) {
  if (::geteuid() != 0) return;
  if (::lchown(path.c_str(), source.st_uid, source.st_gid) != 0) {
    throw errnoError(errno, "chown", path.string());
  }
}

void linkBelow(const fs::path& from, const fs::path& to, const struct stat& status) {
  // Mode 0700 lets the entries be created even when the source folder is read-only; its real mode
  // is set after them. If `to` exists already, this fails with EEXIST.
  if (::mkdir(to.c_str(), 0700) != 0) throw errnoError(errno, "mkdir", to.string());
  for (const std::string& name : namesIn(from)) {
    const fs::path source = from / name, target = to / name;
    const struct stat entry = lstatOf(source);
    // What is neither a folder, a regular file nor a link (a FIFO, a socket, a device) is left out
    // without an error.
    if (S_ISDIR(entry.st_mode)) {
      linkBelow(source, target, entry);
    } else if (S_ISREG(entry.st_mode)) {
      // Both trees must lie on one file system, or this fails with EXDEV. Being the same inode,
      // the file keeps its mode, owner and mtime, but its ctime moves with the link count, in the
      // source too.
      if (::link(source.c_str(), target.c_str()) != 0) {
        throw errnoError(errno, "link", source.string());
      }
    } else if (S_ISLNK(entry.st_mode)) {
      if (::symlink(linkTarget(source, entry).c_str(), target.c_str()) != 0) {
        throw errnoError(errno, "symlink", target.string());
      }
      giveOwner(target, entry);
      setTimes(target, entry);
    }
  }
  giveOwner(to, status);
  if (::chmod(to.c_str(), status.st_mode & 07777) != 0) {
    throw errnoError(errno, "chmod", to.string());
  }
  // Last, because each entry made inside moves the folder's mtime.
  setTimes(to, status);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  // ctime catches what the other fields miss, such as a new mode or a rewrite whose mtime was set
  // back. atime is left out, since the copy's own read may move it.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A new temporary name in a folder.
std::string temporaryName() {
  static unsigned counter = 0;
  return ".kelvane-copy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Copies at most `limit` bytes.
void copyData(int in, int out, off_t limit, const fs::path& from, const fs::path& to) {
  char buffer[1 << 16];
  while (limit > 0) {
    // With a limit of 100000, a full first read takes 65536 bytes and the next asks for 34464, so
    // data appended meanwhile is not read.
    const ssize_t n =
        ::read(in, buffer, static_cast<std::size_t>(std::min<off_t>(limit, sizeof buffer)));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError(errno, "read", from.string());
    }
    // The file is shorter than expected; copyEntry notices that when it compares the status again.
    if (n == 0) return;
    limit -= n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw errnoError(errno, "write", to.string());
      }
      done += w;
    }
  }
}

// The folder `parent` (relative) below the open folder `root`, through
// real folders only; an invalid descriptor when the way is not one.
UniqueFd sourceFolder(int root, const std::string& parent) {
  if (parent.empty()) return UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // A link on the way gives ELOOP, a path that climbs out of `root` gives EXDEV; callers read
  // errno to tell these from other failures.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, root, parent.c_str(), &how, sizeof how)));
}

// The folder `parent` below the open folder `root`, made of real folders:
// missing ones are made, and a link or a file in the way is replaced.
UniqueFd copyFolder(int root, const std::string& parent, const fs::path& rootPath) {
  UniqueFd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  // For "a/b" the first round has end 1 and name "a"; then start is 2, no slash is found, end
  // becomes 3 and the name is "b"; start 4 ends the loop. An empty parent skips it and gives a
  // duplicate of `root`.
  while (start < parent.size()) {
    std::size_t end = parent.find('/', start);
    if (end == std::string::npos) end = parent.size();
    const std::string name = parent.substr(start, end - start);
    const fs::path shown = rootPath / parent.substr(0, end);
    struct stat status {};
    if (::fstatat(at.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(status.st_mode)) {
      if (::unlinkat(at.get(), name.c_str(), 0) != 0) throw errnoError(errno, "unlink", shown);
    }
    if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      throw errnoError(errno, "mkdir", shown);
    }
    UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw errnoError(errno, "open", shown);
    at = std::move(next);
    start = end + 1;
  }
  return at;
}

}  // namespace

UniqueFd openTreeRoot(const fs::path& root) {
  UniqueFd fd;
  // As root, with onlyRootControls false, a link anywhere in the path is refused; otherwise only
  // the last component may not be one. If "link" in /a/link/b is a symbolic link, the first branch
  // fails with ELOOP and the second goes through it.
  if (::geteuid() == 0 && !onlyRootControls(root)) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    fd = UniqueFd(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how)));
  } else {
    fd = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) throw errnoError(errno, "open", root.string());
  return fd;
}

FolderBeneath::FolderBeneath(const fs::path& root)
    : fd_(std::make_shared<UniqueFd>(openTreeRoot(root))), path_(root) {}

FolderBeneath::FolderBeneath(int fd, fs::path path)
    : fd_(std::make_shared<UniqueFd>(fd)), path_(std::move(path)) {}

std::optional<FolderBeneath> FolderBeneath::child(const std::string& name) const {
  const int fd =
      ::openat(fd_->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return FolderBeneath(fd, path_ / name);
  // Missing, not a folder, or a link: there is no folder to enter, which is an answer and not an
  // error. O_NOFOLLOW covers the last component only, so `name` is to be a single entry's name.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
  throw errnoError(errno, "open", (path_ / name).string());
}

std::vector<std::string> FolderBeneath::names() const {
  // Opened anew, not duplicated: a duplicate shares its read position with the original, so a
  // second listing would start where the first one ended.
  const int fd = ::openat(fd_->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw errnoError(errno, "open", path_.string());
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    throw errnoError(errno, "opendir", path_.string());
  }
  return namesListed(listing, path_);
}

std::optional<struct stat> FolderBeneath::status(const std::string& name) const {
  struct stat status {};
  if (::fstatat(fd_->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
  if (errno == ENOENT) return std::nullopt;
  throw errnoError(errno, "lstat", (path_ / name).string());
}

std::string FolderBeneath::head(const std::string& name, std::size_t bytes) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; only the fstat that
  // follows tells whether this is a regular file.
  const UniqueFd fd(::openat(fd_->get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  std::string data(bytes, '\0');
  // A single read: a file of 5 bytes asked for 16 gives 5, and a failed read gives an empty
  // string.
  const ssize_t n = ::read(fd.get(), data.data(), bytes);
  data.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return data;
}

std::optional<struct stat> FolderBeneath::statusBelow(const std::string& path) const {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return status(path);
  // For "a/b/c" the parent is "a/b" and the name starts at index 4. The errno tested below comes
  // from this open or from fstatat, whichever failed.
  const UniqueFd parent = sourceFolder(fd(), path.substr(0, slash));
  struct stat status {};
  if (parent &&
      ::fstatat(parent.get(), path.c_str() + slash + 1, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return status;
  }
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) return std::nullopt;
  throw errnoError(errno, "lstat", (path_ / path).string());
}

UniqueFd FolderBeneath::entryBelow(const std::string& path) const {
  const auto slash = path.rfind('/');
  const UniqueFd parent = slash == std::string::npos ? UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0))
                                                     : sourceFolder(fd(), path.substr(0, slash));
  if (!parent) return UniqueFd();
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return UniqueFd(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

std::uint64_t FolderBeneath::mountID() const { return mountIdentityOf(fd(), path_).mountID; }

void linkTree(const fs::path& from, const fs::path& to) { linkBelow(from, to, lstatOf(from)); }

std::size_t unlinkSharedFiles(const fs::path& root) {
  // A folder of the caller's that a copy made read-only for its owner is
  // opened up: the copy that follows writes there anyway.
  const struct stat folder = lstatOf(root);
  // Only the owner's bits are added: 0555 becomes 0755. Root is not held back by them and skips
  // this.
  if (::geteuid() != 0 && folder.st_uid == ::geteuid() && (folder.st_mode & S_IRWXU) != S_IRWXU &&
      ::chmod(root.c_str(), (folder.st_mode & 07777) | S_IRWXU) != 0) {
    throw errnoError(errno, "chmod", root.string());
  }
  std::size_t removed = 0;
  for (const std::string& name : namesIn(root)) {
    const fs::path path = root / name;
    const struct stat entry = lstatOf(path);
    if (S_ISDIR(entry.st_mode)) {
      removed += unlinkSharedFiles(path);
    } else if (S_ISREG(entry.st_mode) && entry.st_nlink > 1) {
      // The count is looked up afresh for each name. When two names in this tree are the only ones
      // of a file, the first one met is removed, and the second, now at a count of 1, stays.
      if (::unlink(path.c_str()) != 0) throw errnoError(errno, "unlink", path.string());
      ++removed;
    }
  }
  return removed;
}

EntryCopy copyEntry(const fs::path& fromRoot, const fs::path& toRoot, const std::string& path) {
  return copyEntry(FolderBeneath(fromRoot), FolderBeneath(toRoot), path);
}

// Builds the new entry under a temporary name in the target folder and renames it into place, so
// the real name does not show a half-written file. When the source has no such entry, the one in
// the target is removed as well. `changed` means that the source did not hold still, so the copy
// may mix two states of it.
EntryCopy copyEntry(const FolderBeneath& fromRoot, const FolderBeneath& toRoot,
                    const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const fs::path from = fromRoot.path() / path, to = toRoot.path() / path;
  const UniqueFd source = sourceFolder(fromRoot.fd(), parent);
  // A way that is missing or not made of real folders counts as an absent entry; other failures,
  // such as EACCES, are thrown.
  if (!source && errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV) {
    throw errnoError(errno, "open", (fromRoot.path() / parent).string());
  }
  const UniqueFd target = copyFolder(toRoot.fd(), parent, toRoot.path());
  struct stat before {};
  const bool present =
      source && ::fstatat(source.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && source && errno != ENOENT) throw errnoError(errno, "lstat", from.string());
  struct stat there {};
  const bool occupied = ::fstatat(target.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  // The folders above it are real folders now, open: what is removed is
  // below toRoot.
  auto clearTarget = [&] { removeTreeAt(target.get(), name, to); };
  // Gone, also when it goes between the look and the open (a lock file
  // that an application removes again at once): nothing to copy.
  auto vanished = [&] {
    if (occupied) clearTarget();
    return EntryCopy::absent;
  };
  if (!present) return vanished();
  // Folders are refused, and FIFOs, sockets and devices with them, all under EISDIR.
  if (!S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
    throw errnoError(EISDIR, "copy", from.string());
  }
  const std::string temporary = temporaryName();
  bool unchanged = false;
  try {
    if (S_ISLNK(before.st_mode)) {
      std::string link(static_cast<std::size_t>(before.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(source.get(), name.c_str(), link.data(), link.size());
      if (n < 0 && errno == ENOENT) return vanished();
      if (n < 0) throw errnoError(errno, "readlink", from.string());
      link.resize(static_cast<std::size_t>(n));
      if (::symlinkat(link.c_str(), target.get(), temporary.c_str()) != 0) {
        throw errnoError(errno, "symlink", to.string());
      }
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ::utimensat(target.get(), temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
      if (::geteuid() == 0 && ::fchownat(target.get(), temporary.c_str(), before.st_uid,
                                         before.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        throw errnoError(errno, "chown", to.string());
      }
      struct stat now {};
      unchanged = ::fstatat(source.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  sameFile(before, now);
    } else {
      const UniqueFd in(
          ::openat(source.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!in && errno == ENOENT) return vanished();
      if (!in) throw errnoError(errno, "open", from.string());
      const UniqueFd out(::openat(target.get(), temporary.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) throw errnoError(errno, "open", to.string());
      copyData(in.get(), out.get(), before.st_size, from, to);
      // The mode and owner of what was read, which may not be what the
      // look before found at that name.
      struct stat copied {};
      if (::fstat(in.get(), &copied) != 0) throw errnoError(errno, "lstat", from.string());
      if (::geteuid() == 0 && ::fchown(out.get(), copied.st_uid, copied.st_gid) != 0) {
        throw errnoError(errno, "chown", to.string());
      }
      // After the owner, since a chown can clear the set-user-ID and set-group-ID bits. The times
      // come after the writes, which move mtime.
      if (::fchmod(out.get(), copied.st_mode & copiedModeBits) != 0) {
        throw errnoError(errno, "fchmod", to.string());
      }
      const timespec times[2] = {before.st_atim, before.st_mtim};
      if (::futimens(out.get(), times) != 0) throw errnoError(errno, "futimens", to.string());
      struct stat after {
      }, now{};
      // The open descriptor shows whether the file that was read changed meanwhile. The name shows
      // whether another file took its place, as when a program saves by renaming a new version
      // over the old one.
      unchanged = ::fstat(in.get(), &after) == 0 && sameFile(before, after) &&
                  ::fstatat(source.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  sameFile(before, now);
    }
    // Needed because a rename replaces a file or a link but not a folder. Done this late, so that
    // a copy that failed earlier leaves the folder as it was.
    if (occupied && S_ISDIR(there.st_mode)) clearTarget();
    if (::renameat(target.get(), temporary.c_str(), target.get(), name.c_str()) != 0) {
      throw errnoError(errno, "rename", to.string());
    }
  } catch (...) {
    ::unlinkat(target.get(), temporary.c_str(), 0);
    throw;
  }
  return unchanged ? EntryCopy::unchanged : EntryCopy::changed;
}

}  // namespace kelvane
