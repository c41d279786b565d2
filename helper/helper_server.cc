#include "helper/helper_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/helper_log.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"
#include "protocol/frame.h"

namespace kelvane::helper {
namespace {

std::atomic<std::size_t> activeConnections{0};

void serveOne(UniqueFd connection, PeerCredentials peer, const RAMDiskHelperService& service,
              ServerLimits limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.requestTimeout;
  try {
    const protocol::HelperCall call =
        protocol::decodeCall(protocol::readFrame(connection.get(), deadline));
    const nlohmann::json reply = service.handle(call, peer);
    protocol::writeFrame(connection.get(), reply,
                         std::chrono::steady_clock::now() + limits.requestTimeout);
  } catch (const protocol::FrameError& e) {
    logError("rejected message from uid " + std::to_string(peer.uid) + ": " + e.what());
  } catch (const protocol::ProtocolError& e) {
    logError("rejected message from uid " + std::to_string(peer.uid) + ": " + e.what());
  } catch (const std::exception& e) {
    logError(std::string("request failed: ") + e.what());
  }
}

}  // namespace

void serveConnections(int listenFd, const RAMDiskHelperService& service, ServerLimits limits) {
  for (;;) {
    UniqueFd connection(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno != EINTR && errno != ECONNABORTED)
        logError(std::string("accept: ") + std::strerror(errno));
      continue;
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      logError(std::string("SO_PEERCRED: ") + std::strerror(errno));
      continue;
    }
    if (activeConnections.load() >= limits.maxConnections) {
      logError("too many connections; closing one from uid " + std::to_string(credentials.uid));
      continue;
    }
    logInfo("accepting new connection from uid " + std::to_string(credentials.uid) + " pid " +
            std::to_string(credentials.pid));
    ++activeConnections;
    std::thread([fd = std::move(connection), credentials, &service, limits]() mutable {
      serveOne(std::move(fd), PeerCredentials{credentials.pid, credentials.uid, credentials.gid},
               service, limits);
      --activeConnections;
    }).detach();
  }
}

int listenOnSocketPath(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw errnoError(ENAMETOOLONG, "bind", path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw errnoError(EEXIST, "bind", path);
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw errnoError(errno, "socket", path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw errnoError(errno, "bind", path);
  }
  if (::chmod(path.c_str(), 0666) != 0) throw errnoError(errno, "chmod", path);
  if (::listen(fd.get(), 64) != 0) throw errnoError(errno, "listen", path);
  return fd.release();
}

int socketFromSystemd() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return -1;
  if (std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(fds, nullptr, 10) < 1) return -1;
  return 3;  // SD_LISTEN_FDS_START
}

}  // namespace kelvane::helper
