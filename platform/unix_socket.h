// Unix-domain stream sockets: the helper listens on one at a path, the
// client connects to it, and both move bytes without blocking past a
// deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace kelvane::unixsocket {

using Deadline = std::chrono::steady_clock::time_point;

// A socket connected to the one listening at `path`; empty when none
// listens there, the path is too long or refuses, or no socket is to be had.
UniqueFd connectTo(const std::string& path);

// A socket bound at `path` and listening (backlog 64), open to every user
// (mode 0666). A socket left at the path by an earlier run (nobody listens
// on it any more) is replaced; one that something listens on fails with
// EADDRINUSE, anything else there with EEXIST. Throws SystemError.
UniqueFd listenAt(const std::string& path);

// The socket file at `path` as it is now (for removeSocketFile), right
// after listenAt made it; nullopt when there is none.
struct SocketFile {
  dev_t device;
  ino_t inode;
};
std::optional<SocketFile> socketFileAt(const std::string& path);

// Removes the socket file at `path` when it is still `made` (not one that
// another process has bound there since). Never fails.
void removeSocketFile(const std::string& path, const SocketFile& made);

// The first listening socket among the descriptors systemd handed over
// (service_manager.h), or -1.
int fromSystemd();

// Who is at the other end, as the kernel recorded it at connect.
struct Peer {
  pid_t pid;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // its supplementary groups (SO_PEERGROUPS)
};

// The next connection on `listener`, close-on-exec; empty, with errno
// set, when accept fails.
UniqueFd acceptConnection(int listener);
// Waits for a connection on `listener` or for `stop` to become readable,
// whichever comes first, and accepts the connection. When none is accepted
// the result is empty, with errno 0 once `stop` is readable, else set.
UniqueFd acceptConnectionUnless(int listener, int stop);

// The peer of a connected socket; nullopt, with errno set, on failure.
std::optional<Peer> peerOf(int fd);

// Waits until `fd` can be read from (or written to) or the deadline has
// passed; EINTR is waited through. Returns 0 when ready, ETIMEDOUT at the
// deadline, or the error number of a failure.
int waitReady(int fd, bool forWriting, Deadline deadline);

// One receive or send that does not block (and never raises SIGPIPE):
// the count of bytes moved, 0 for end of stream on receive, -1 with errno.
ssize_t receiveSome(int fd, char* buffer, std::size_t size);
ssize_t sendSome(int fd, const char* data, std::size_t size);

// Ends this side's sending (the peer reads end of stream), or both
// directions (a blocked reader or writer on this socket wakes).
void shutdownSending(int fd);
void shutdownBoth(int fd);

// Returns true once the peer has shut down its side or is gone (what it
// sends meanwhile is dropped); false when `timeout` (none: no limit) passed
// first, or `stop` (when not -1) became readable first.
bool waitForPeerClose(int fd, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      int stop = -1);

// True when the peer has closed the connection (or it failed), without
// waiting and without reading what it sent. A peer that only shut down its
// sending side is still there to read a reply.
bool peerHasLeft(int fd);

}  // namespace kelvane::unixsocket
