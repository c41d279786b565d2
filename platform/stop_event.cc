#include "platform/stop_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/system_error.h"

namespace kelvane {

StopEvent::StopEvent() : fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (!fd_) throw errnoError(errno, "eventfd");
}

void StopEvent::raise() const {
  const std::uint64_t one = 1;
  // Only fails when the counter would overflow, long after it was raised.
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

bool StopEvent::raised() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace kelvane
