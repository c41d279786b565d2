#include "platform/owner_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// clang-format off
#include <linux/mount.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_error.h"

namespace kelvane {
namespace {

// What the child reports: 0, or the step that failed and its errno.
struct ChildReport {
  int step = 0;  // 1 unshare, 2 fsopen
  int error = 0;
};

// Writes a map of a namespace whose one process is `child`.
void writeMap(pid_t child, const char* file, const std::string& map) {
  const std::string path = "/proc/" + std::to_string(child) + "/" + file;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw errnoError(errno, "open", path);
  // The kernel takes a map in one write only.
  if (::write(fd.get(), map.data(), map.size()) != static_cast<ssize_t>(map.size())) {
    throw errnoError(errno, "write", path);
  }
}

// The descriptor the child sent, or -1 with what went wrong in `report`.
int receiveDescriptor(int socket, ChildReport& report) {
  ChildReport sent;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&sent, sizeof sent};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (got != sizeof sent || sent.step != 0 || header == nullptr ||
      header->cmsg_type != SCM_RIGHTS) {
    const bool reported = got == sizeof sent && (sent.step == 1 || sent.step == 2);
    report = reported ? sent : ChildReport{3, got < 0 ? errno : EPROTO};
    return -1;
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// What the child runs: async-signal-safe calls only, since it is the copy
// of a process that has other threads. Sends the context, or an errno
// without one, and waits until the parent has written the maps (the
// namespace must have a process in it until then).
[[noreturn]] void makeContextInChild(int socket, const char* type) {
  int fd = -1;
  ChildReport report;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    report = {1, errno};
  } else {
    fd = static_cast<int>(::syscall(SYS_fsopen, type, FSOPEN_CLOEXEC));
    if (fd < 0) report = {2, errno};
  }
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{&report, sizeof report};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  if (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) ::_exit(1);
  char done = 0;
  while (::read(socket, &done, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

std::string identityMapLines(const std::vector<unsigned>& ids, std::size_t most) {
  std::vector<unsigned> kept;
  for (const unsigned id : ids) {
    if (kept.size() == most) break;
    if (std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  }
  std::string map;
  for (const unsigned id : kept) map += std::to_string(id) + " " + std::to_string(id) + " 1\n";
  return map;
}

UniqueFd fileSystemContextOwnedBy(const char* type, const OwnerIds& ids) {
  // Built before the fork: the child may not allocate.
  const std::string uidMap = identityMapLines({ids.uids.begin(), ids.uids.end()});
  const std::string gidMap = identityMapLines({ids.gids.begin(), ids.gids.end()}, kMostOwnerGids);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throw errnoError(errno, "socketpair");
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // The child answers in microseconds; one that does not is killed.
  const timeval limit{10, 0};
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
    throw errnoError(errno, "setsockopt");
  }
  const pid_t child = ::fork();
  if (child < 0) throw errnoError(errno, "fork");
  if (child == 0) {
    // Only its own socket: another call's child, forked meanwhile from
    // another thread, must not hold this one's, nor this one the
    // helper's listening socket and its callers' connections.
    const int socket = theirs.get();
    if (socket > 0) ::syscall(SYS_close_range, 0U, static_cast<unsigned>(socket - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(socket + 1), ~0U, 0U);
    makeContextInChild(socket, type);
  }
  theirs.reset();
  const auto reap = [child] {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  ChildReport report;
  UniqueFd context(receiveDescriptor(ours.get(), report));
  try {
    if (!context) {
      static const char* const steps[] = {"", "unshare", "fsopen", "recvmsg"};
      throw errnoError(report.error, steps[report.step]);
    }
    writeMap(child, "uid_map", uidMap);
    writeMap(child, "gid_map", gidMap);
  } catch (const SystemError&) {
    ::kill(child, SIGKILL);
    reap();
    throw;
  }
  // Told, not left to notice the end of the stream: the child may go.
  const char done = 1;
  if (::send(ours.get(), &done, 1, MSG_NOSIGNAL) != 1) ::kill(child, SIGKILL);
  reap();
  return context;
}

}  // namespace kelvane
