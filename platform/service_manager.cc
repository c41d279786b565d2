/*
 * Reads the descriptor hand-over from the environment and sends descriptors back as datagrams. The
 * two functions share no state and can be called in either order: one turns environment variables
 * into name and number pairs, the other builds a single message holding both the text fields and
 * the descriptor. Neither closes a descriptor it deals with.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane::servicemanager {

std::vector<std::pair<std::string, int>> passedDescriptors() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != ::getpid()) return {};
  const long count = std::strtol(fds, nullptr, 10);
  // Text that is not a number parses as 0, so it ends here too.
  if (count < 1 || count > 1024) return {};
  std::vector<std::string> names;
  if (const char* listed = std::getenv("LISTEN_FDNAMES")) {
    std::istringstream in(listed);
    for (std::string name; std::getline(in, name, ':');) names.push_back(name);
  }
  std::vector<std::pair<std::string, int>> passed;
  for (int i = 0; i < count; ++i) {
    const int fd = 3 + i;  // SD_LISTEN_FDS_START
    // Fails for a number that is not open, which is then left out. Names go by position, so the
    // later ones still match: with "a:b" and three descriptors, 3 is "a", 4 is "b" and 5 is
    // "unknown".
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;
    passed.emplace_back(static_cast<std::size_t>(i) < names.size() ? names[i] : "unknown", fd);
  }
  return passed;
}

bool storeDescriptor(int fd, const std::string& name) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) throw errnoError(ENAMETOOLONG, "connect", socketPath);
  std::memcpy(address.sun_path, socketPath, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!notify) throw errnoError(errno, "socket", socketPath);

  std::string text = "FDSTORE=1\nFDNAME=" + name + "\n";
  iovec data{text.data(), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = &address;
  // Counts only the bytes of the name, because in an abstract address trailing zeros would be part
  // of it.
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Needs msg_control and msg_controllen set first, since it finds the header through them.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  if (::sendmsg(notify.get(), &message, MSG_NOSIGNAL) < 0) {
    throw errnoError(errno, "sendmsg", socketPath);
  }
  // Means only that the message was sent: no reply is read. The caller's own descriptor stays
  // open.
  return true;
}

}  // namespace kelvane::servicemanager
