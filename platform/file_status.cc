/*
 * Answers questions about a path with a few system calls, and reports failure in the return value
 * rather than by throwing.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::filestatus {

std::optional<Identity> identityWithoutLinks(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

int openError(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // The type test is needed because X_OK also succeeds for a folder that may be searched. access
  // judges by the real user id, not the effective one.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::optional<FileSystemFigures> fileSystemFigures(const std::string& path) {
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize, not f_bsize.
  return FileSystemFigures{figures.f_blocks, figures.f_bavail, figures.f_frsize,
                           (figures.f_flag & ST_RDONLY) != 0};
}

}  // namespace kelvane::filestatus
