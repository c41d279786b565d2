#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/system_error.h"

namespace kelvane {

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds wait,
                                          const std::string& holder) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) throw errnoError(errno, "open", path.string());
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) throw errnoError(errno, "stat", path.string());
  if (!S_ISREG(info.st_mode)) {
    throw SystemError(EINVAL, "open", path.string(), "it is not a regular file");
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polled rather than blocking, so that the wait has an end and a signal
  // that stops the command is not held up by it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw errnoError(errno, "flock", path.string());
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The description is a courtesy: failing to write it does not undo the
  // lock. Written over the old one, then cut to its length: emptying the
  // file first would free its block and cost a journal commit on every
  // command, and a reader meanwhile would find no line at all.
  const std::string line = holder + "\n";
  if (::pwrite(fd.get(), line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
    [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), static_cast<off_t>(line.size()));
  }
  return FileLock(std::move(fd));
}

std::string FileLock::holderOf(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return "";
  char buffer[256];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return "";
  // Printable ASCII only: the text goes to a terminal.
  std::string text;
  for (ssize_t i = 0; i < n && buffer[i] != '\n'; ++i) {
    if (buffer[i] >= 0x20 && buffer[i] < 0x7f) text += buffer[i];
  }
  return text;
}

}  // namespace kelvane
