// What systemd hands a service and keeps for it. A service started by
// systemd gets descriptors from 3 on (LISTEN_FDS of them, for LISTEN_PID)
// named by LISTEN_FDNAMES: its sockets first, then those it put in its
// descriptor store. A descriptor sent with FDSTORE=1 over $NOTIFY_SOCKET
// is kept across the service's restarts (FileDescriptorStoreMax= in the
// unit), so that a restarted service can take up what the one before it
// held open.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelvane::servicemanager {

// The descriptors systemd passed this process, with their names ("unknown"
// where none was given); none when LISTEN_PID is not this process. Each is
// made close-on-exec.
std::vector<std::pair<std::string, int>> passedDescriptors();

// Hands `fd` to the service manager's descriptor store as `name` (letters,
// digits, '-', '_', '.'). False when there is no $NOTIFY_SOCKET (not
// started by systemd); throws SystemError when the message cannot be sent.
bool storeDescriptor(int fd, const std::string& name);

}  // namespace kelvane::servicemanager
