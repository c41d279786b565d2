/*
 * Moves folders by rename and pushes the results to storage. exchangeFolders and renameNoReplace
 * first try a renameat2 flag and turn to plain renames where the flag is refused; the exchange
 * does its first fallback step through renameNoReplace. The flush functions open a descriptor for
 * the one call, while BackgroundFlush hands its descriptor to a thread that keeps it until
 * destruction. The functions share no state, so the order of flush, swap and folder sync is up to
 * the caller.
 */
#include "platform/folder_swap.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

int renameat2(const fs::path& from, const fs::path& to, unsigned flags) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

void renamePlain(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw errnoError(errno, "rename", from.string());
}

}  // namespace

std::optional<FolderIdentity> folderIdentity(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw errnoError(errno, "lstat", path.string());
  }
  if (!S_ISDIR(status.st_mode)) throw errnoError(ENOTDIR, "lstat", path.string());
  return FolderIdentity{status.st_dev, status.st_ino};
}

bool exchangeFolders(const fs::path& a, const fs::path& b, const fs::path& spare) {
  if (renameat2(a, b, RENAME_EXCHANGE) == 0) return true;
  // These three errors mean that the flag is not supported here; after any other the slower way
  // must not be tried.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    throw errnoError(errno, "renameat2", a.string());
  }
  // Goes first and refuses an existing spare, so that a leftover one stops the exchange before
  // anything has moved.
  renameNoReplace(b, spare);
  renamePlain(a, b);
  renamePlain(spare, a);
  return false;
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
  if (renameat2(from, to, RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    throw errnoError(errno, "rename", from.string());
  }
  // Without the flag: the caller has made sure that `to` is absent.
  struct stat status {};
  if (::lstat(to.c_str(), &status) == 0) throw errnoError(EEXIST, "rename", to.string());
  renamePlain(from, to);
}

void flushFileSystemOf(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw errnoError(errno, "open", path.string());
  if (::syncfs(fd.get()) != 0) throw errnoError(errno, "syncfs", path.string());
}

BackgroundFlush::BackgroundFlush(const fs::path& path, std::chrono::milliseconds interval) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return;
  thread_ = std::thread([this, fd = std::move(fd), interval] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
      // syncfs can take long: without the lock held, the destructor can set stopping_ meanwhile,
      // and the predicate sees it before the next wait.
      lock.unlock();
      ::syncfs(fd.get());
      lock.lock();
    }
  });
}

BackgroundFlush::~BackgroundFlush() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread was started if the folder could not be opened. Otherwise this waits for a syncfs
  // under way, since the thread uses members of this object.
  if (thread_.joinable()) thread_.join();
}

void syncFolder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw errnoError(errno, "open", folder.string());
  if (::fsync(fd.get()) != 0) throw errnoError(errno, "fsync", folder.string());
}

}  // namespace kelvane
