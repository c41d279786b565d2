/*
 * Opens, accepts and watches Unix stream sockets, with descriptors held in UniqueFd and closed on
 * exec. A listener is either bound to a path or picked from the descriptors systemd passed;
 * connections accepted from it can then be asked who is at the other end. Transfers never block: a
 * caller tries to send or receive, and on EAGAIN waits for readiness against a steady-clock
 * deadline before trying again. Setting up a listener throws on failure, while the other calls
 * report through their return value.
 */
#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/service_manager.h"
#include "platform/system_error.h"

namespace kelvane::unixsocket {
namespace {

// The address of `path`; false when it does not fit.
bool addressOf(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, 107 characters is
  // the longest path taken.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Rounded up: poll() waits whole milliseconds, and one cut short would end
// a wait before its deadline.
int millisecondsUntil(Deadline deadline) {
  // With 0.4 ms left this gives 1, not 0, so waitReady does not spin through the last fraction.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), INT32_MAX));
}

}  // namespace

UniqueFd connectTo(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, address)) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return UniqueFd();
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// bind() fails on a path that exists, so a leftover socket file has to go first. A connection that
// succeeds shows a live listener, which is kept and reported as EADDRINUSE; anything other than a
// socket is left alone with EEXIST.
UniqueFd listenAt(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, address)) throw errnoError(ENAMETOOLONG, "bind", path);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw errnoError(EEXIST, "bind", path);
    if (connectTo(path)) throw errnoError(EADDRINUSE, "bind", path);
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw errnoError(errno, "socket", path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw errnoError(errno, "bind", path);
  }
  // bind() applies the umask to the file's mode, and connecting takes write permission on it, so
  // the mode is set explicitly for other users.
  if (::chmod(path.c_str(), 0666) != 0) throw errnoError(errno, "chmod", path);
  if (::listen(fd.get(), 64) != 0) throw errnoError(errno, "listen", path);
  return fd;
}

std::optional<SocketFile> socketFileAt(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  return SocketFile{status.st_dev, status.st_ino};
}

// Device and inode must both match, so a socket file that another process has since put at the
// same path stays.
void removeSocketFile(const std::string& path, const SocketFile& made) {
  const auto now = socketFileAt(path);
  if (now && now->device == made.device && now->inode == made.inode) ::unlink(path.c_str());
}

int fromSystemd() {
  // The sockets come first, then what the descriptor store kept.
  for (const auto& [name, fd] : servicemanager::passedDescriptors()) {
    int listening = 0;
    socklen_t size = sizeof listening;
    // Stored connections and descriptors that are no sockets fail this test and are passed over.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

UniqueFd acceptConnection(int listener) {
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

UniqueFd acceptConnectionUnless(int listener, int stop) {
  pollfd fds[2] = {{stop, POLLIN, 0}, {listener, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return UniqueFd();
  // Stop is looked at first, so it wins when a connection waits as well. The cleared errno lets
  // the caller tell a stop from a failed poll() or accept.
  if (fds[0].revents != 0) {
    errno = 0;
    return UniqueFd();
  }
  // Readable: a connection waits, and this is its only acceptor.
  return acceptConnection(listener);
}

std::optional<Peer> peerOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // On ERANGE the kernel puts the needed size in `bytes`: for 100 groups that is 400, so the
    // next try has room for 101 and is then cut to the 100 received.
    if (errno != ERANGE) return std::nullopt;
    groups.resize(bytes / sizeof(gid_t) + 1);  // the size the kernel asked for
  }
  return Peer{credentials.pid, credentials.uid, credentials.gid, std::move(groups)};
}

int waitReady(int fd, bool forWriting, Deadline deadline) {
  for (;;) {
    pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, millisecondsUntil(deadline));
    // An error or hang-up also counts as ready; the following send or receive reports it.
    if (n > 0) return 0;
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    if (n == 0) continue;
    if (errno != EINTR) return errno;
  }
}

ssize_t receiveSome(int fd, char* buffer, std::size_t size) {
  return ::recv(fd, buffer, size, MSG_DONTWAIT);
}

ssize_t sendSome(int fd, const char* data, std::size_t size) {
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would by default end the
  // process.
  return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void shutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }
void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

// Whatever the peer still sends is read and dropped, since end of file shows only after it. True
// means closed or failed, false that time ran out or `stop` fired; a negative `stop` is not
// polled.
bool waitForPeerClose(int fd, std::optional<std::chrono::milliseconds> timeout, int stop) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  char buffer[256];
  for (;;) {
    int wait = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int ready = ::poll(p, stop < 0 ? 1 : 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return true;
    if (ready == 0 || (stop >= 0 && p[1].revents != 0)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// No events are requested because poll() reports POLLHUP and POLLERR regardless, so unread data
// alone does not count. The zero timeout makes this a check that never waits.
bool peerHasLeft(int fd) {
  // Both directions shut: the kernel's sign that the peer's end is closed.
  pollfd p{fd, 0, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace kelvane::unixsocket
