// Waiting on a connected stream socket for the other end to let go.
#pragma once

#include <chrono>
#include <optional>

namespace kelvane {

// Returns true once the peer has shut down its side or is gone (what it
// sends meanwhile is dropped); false when `timeout` (none: no limit) passed
// first.
bool waitForPeerClose(int fd, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace kelvane
