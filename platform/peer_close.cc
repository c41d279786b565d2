/*
 * Alternates poll and recv until end of stream, a socket error or the deadline. The deadline is
 * fixed once, so neither arriving data nor signals prolong the wait.
 */
#include "platform/peer_close.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kelvane {

bool waitForPeerClose(int fd, std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  char buffer[256];
  for (;;) {
    int wait = -1;
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0) return false;
    // Must not block, or the timeout would no longer hold. EAGAIN and EINTR lead back to poll.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

}  // namespace kelvane
