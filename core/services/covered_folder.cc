#include "core/services/covered_folder.h"

#include <sys/socket.h>

#include "platform/peer_close.h"

namespace kelvane {

CoveredFolder::~CoveredFolder() {
  if (!connection_) return;
  ::shutdown(connection_.get(), SHUT_WR);
  waitForPeerClose(connection_.get(), std::chrono::seconds(5));
}

}  // namespace kelvane
