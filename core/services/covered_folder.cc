/*
 * Lets a covered folder go: sending ends first, then the wait for the peer begins.
 */
#include "core/services/covered_folder.h"

#include "platform/unix_socket.h"

namespace kelvane {

CoveredFolder::~CoveredFolder() {
  if (!connection_) return;
  unixsocket::shutdownSending(connection_.get());
  unixsocket::waitForPeerClose(connection_.get(), std::chrono::seconds(5));
}

}  // namespace kelvane
