#include "platform/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// The names in a folder, without "." and "..".
std::vector<std::string> namesIn(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) throw errnoError(errno, "opendir", folder.string());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) throw errnoError(error, "readdir", folder.string());
  return names;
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
  std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) throw errnoError(errno, "readlink", path.string());
  target.resize(static_cast<std::size_t>(n));
  return target;
}

void linkBelow(const fs::path& from, const fs::path& to, const struct stat& status) {
  if (::mkdir(to.c_str(), 0700) != 0) throw errnoError(errno, "mkdir", to.string());
  for (const std::string& name : namesIn(from)) {
    const fs::path source = from / name, target = to / name;
    const struct stat entry = lstatOf(source);
    if (S_ISDIR(entry.st_mode)) {
      linkBelow(source, target, entry);
    } else if (S_ISREG(entry.st_mode)) {
      if (::link(source.c_str(), target.c_str()) != 0) {
        throw errnoError(errno, "link", source.string());
      }
    } else if (S_ISLNK(entry.st_mode)) {
      if (::symlink(linkTarget(source, entry).c_str(), target.c_str()) != 0) {
        throw errnoError(errno, "symlink", target.string());
      }
      setTimes(target, entry);
    }
  }
  if (::chmod(to.c_str(), status.st_mode & 07777) != 0) {
    throw errnoError(errno, "chmod", to.string());
  }
  setTimes(to, status);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A new temporary name beside `to`.
fs::path temporaryBeside(const fs::path& to) {
  static unsigned counter = 0;
  return to.parent_path() /
         (".kelvane-copy-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

void copyData(int in, int out, const fs::path& from, const fs::path& to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errnoError(errno, "read", from.string());
    }
    if (n == 0) return;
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

// Writes the copy of the regular file `from` at `temporary`; whether
// `from` stayed the same while it was read.
bool copyRegular(const fs::path& from, const struct stat& before, const fs::path& temporary) {
  const UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) throw errnoError(errno, "open", from.string());
  const UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw errnoError(errno, "open", temporary.string());
  copyData(in.get(), out.get(), from, temporary);
  if (::fchmod(out.get(), before.st_mode & 07777) != 0) {
    throw errnoError(errno, "fchmod", temporary.string());
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  if (::futimens(out.get(), times) != 0) throw errnoError(errno, "futimens", temporary.string());
  struct stat after {};
  if (::fstat(in.get(), &after) != 0) throw errnoError(errno, "fstat", from.string());
  struct stat now {};
  const bool stillThere = ::lstat(from.c_str(), &now) == 0;
  return sameFile(before, after) && stillThere && sameFile(before, now);
}

}  // namespace

void linkTree(const fs::path& from, const fs::path& to) { linkBelow(from, to, lstatOf(from)); }

std::size_t unlinkSharedFiles(const fs::path& root) {
  std::size_t removed = 0;
  for (const std::string& name : namesIn(root)) {
    const fs::path path = root / name;
    const struct stat entry = lstatOf(path);
    if (S_ISDIR(entry.st_mode)) {
      removed += unlinkSharedFiles(path);
    } else if (S_ISREG(entry.st_mode) && entry.st_nlink > 1) {
      if (::unlink(path.c_str()) != 0) throw errnoError(errno, "unlink", path.string());
      ++removed;
    }
  }
  return removed;
}

EntryCopy copyEntry(const fs::path& from, const fs::path& to) {
  struct stat before {};
  if (::lstat(from.c_str(), &before) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) throw errnoError(errno, "lstat", from.string());
    std::error_code error;
    fs::remove(to, error);
    if (error) throw errnoError(error.value(), "unlink", to.string());
    return EntryCopy::absent;
  }
  if (!S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
    throw errnoError(EISDIR, "copy", from.string());
  }
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (error) throw errnoError(error.value(), "mkdir", to.parent_path().string());
  const fs::path temporary = temporaryBeside(to);
  bool unchanged = false;
  try {
    if (S_ISLNK(before.st_mode)) {
      if (::symlink(linkTarget(from, before).c_str(), temporary.c_str()) != 0) {
        throw errnoError(errno, "symlink", temporary.string());
      }
      setTimes(temporary, before);
      struct stat now {};
      unchanged = ::lstat(from.c_str(), &now) == 0 && sameFile(before, now);
    } else {
      unchanged = copyRegular(from, before, temporary);
    }
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) {
      fs::remove_all(to, error);
      if (error) throw errnoError(error.value(), "remove", to.string());
    }
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
      throw errnoError(errno, "rename", temporary.string());
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  return unchanged ? EntryCopy::unchanged : EntryCopy::changed;
}

}  // namespace kelvane
