// The steps that let a folder tree be replaced whole, so that a reader
// finds either the old tree or the new one and never a mix: the identity
// of a folder, an exchange of two folders' places, and the flushes that
// make the new tree durable before it takes the old one's place.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace kelvane {

// A folder as the file system knows it: the same after any rename.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` (not following a link there);
// nullopt when nothing is there. Throws SystemError on any other failure,
// and when what is there is not a folder.
std::optional<FolderIdentity> folderIdentity(const std::filesystem::path& path);

// Exchanges the places of the folders `a` and `b` (both present, in one
// folder) in one atomic step (renameat2 RENAME_EXCHANGE). Where the file
// system cannot (NFS, some FUSE file systems), in three renames through
// `spare`, which must not exist: b to spare, a to b, spare to a. A stop
// between those leaves `spare` behind; see the save state's recovery.
// Returns whether the exchange was atomic. Throws SystemError.
bool exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b,
                     const std::filesystem::path& spare);

// Renames `from` to `to`, which must not exist. Throws SystemError.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes everything pending on the file system that holds `path` to its
// storage (syncfs), so that a power cut after the next step cannot leave
// files whose data never arrived. Throws SystemError.
void flushFileSystemOf(const std::filesystem::path& path);

// While it lives, writes what is pending on the file system that holds
// `path` to storage every `interval` (syncfs on a thread of its own), so
// that the writes of a long copy reach the disk while it runs and the
// flush after it has little left to do. Failures are ignored: the flush
// after the copy is the one that counts.
class BackgroundFlush {
 public:
  BackgroundFlush(const std::filesystem::path& path, std::chrono::milliseconds interval);
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// fsyncs the folder itself, making the renames in it durable. Throws
// SystemError.
void syncFolder(const std::filesystem::path& folder);

}  // namespace kelvane
