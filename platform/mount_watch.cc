#include "platform/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kelvane {

std::uint64_t mountIdAt(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_MNT_ID, &info) != 0) {
    throw errnoError(errno, "statx", path);
  }
  return info.stx_mnt_id;
}

MountWatch::MountWatch(std::string path, std::function<void()> onChange)
    : path_(std::move(path)),
      mountId_(mountIdAt(path_)),
      onChange_(std::move(onChange)),
      stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (!stop_) throw errnoError(errno, "eventfd");
  thread_ = std::thread([this] { watch(); });
}

MountWatch::~MountWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

bool MountWatch::changed() const {
  try {
    return mountIdAt(path_) != mountId_;
  } catch (const SystemError&) {
    return true;  // nothing to be found there is not the mount it was
  }
}

void MountWatch::watch() {
  // The mount table wakes a poller with POLLPRI on every change; reading it
  // to the end re-arms that. The timeout covers a table that cannot be read.
  UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  char buffer[65536];
  for (;;) {
    if (table) {
      ::lseek(table.get(), 0, SEEK_SET);
      while (::read(table.get(), buffer, sizeof buffer) > 0) {
      }
    }
    if (changed()) {
      onChange_();
      return;
    }
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {table.get(), POLLPRI, 0}};
    const int ready = ::poll(fds, table ? 2 : 1, 500);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
  }
}

}  // namespace kelvane
