/*
 * Writes through one descriptor and keeps count of the size itself, so later chunks need no fstat.
 */
#include "platform/bounded_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

void BoundedLogFile::append(std::string_view chunk) {
  if (!opened_) {
    opened_ = true;
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    struct stat info {};
    if (fd_ && ::fstat(fd_.get(), &info) == 0) size_ = static_cast<std::size_t>(info.st_size);
  }
  if (!fd_) return;
  // Checked before the write, so one chunk may overshoot: with a limit of 100, 90 bytes plus a
  // chunk of 50 make 140, and the next chunk empties the file.
  if (size_ > maxBytes_) {
    if (::ftruncate(fd_.get(), 0) != 0) return;
    size_ = 0;
  }
  const ssize_t written = ::write(fd_.get(), chunk.data(), chunk.size());
  if (written > 0) size_ += static_cast<std::size_t>(written);
}

}  // namespace kelvane
