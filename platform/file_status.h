// What the file system says about a path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane::filestatus {

// Where a file lives: its device and inode.
struct Identity {
  dev_t device;
  ino_t inode;
  bool operator==(const Identity&) const = default;
};

// The identity of `path` itself (a final symbolic link is not followed);
// nullopt, with errno set, when it cannot be had.
std::optional<Identity> identityWithoutLinks(const std::string& path);

// Opens `path` for reading (without blocking on a FIFO or taking a
// terminal) and closes it again: 0, or the error number.
int openError(const std::string& path);

// Whether `path` (links followed) is a regular file this process may run.
bool isExecutableFile(const std::string& path);

// The figures of the file system that holds `path` (statvfs); nullopt when
// it cannot be asked.
struct FileSystemFigures {
  std::uint64_t blocks;           // in units of blockSize
  std::uint64_t availableBlocks;  // free for an unprivileged user
  std::uint64_t blockSize;
  bool readOnly;
};
std::optional<FileSystemFigures> fileSystemFigures(const std::string& path);

}  // namespace kelvane::filestatus
