// Accepts connections on the helper's listening socket and serves each on a
// thread of its own: read one call (within the request time limit), reply
// once, close. A frame that is oversized, truncated or not a call of the
// protocol is logged and the connection closed without a reply.
#pragma once

#include <chrono>
#include <cstddef>

#include "helper/helper_service.h"

namespace kelvane::helper {

struct ServerLimits {
  std::size_t maxConnections = 32;  // served at once; more are closed at once
  std::chrono::milliseconds requestTimeout{10000};
};

// Serves forever on `listenFd`.
[[noreturn]] void serveConnections(int listenFd, const RAMDiskHelperService& service,
                                   ServerLimits limits);

// A listening Unix-domain socket at `path`, mode 0666 (every local user may
// connect; each call is authorised on its own). An old socket at the path is
// replaced; any other kind of file there is an error. Throws SystemError.
int listenOnSocketPath(const std::string& path);

// The socket systemd passed (LISTEN_PID, LISTEN_FDS), or -1.
int socketFromSystemd();

}  // namespace kelvane::helper
