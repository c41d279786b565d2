// How the helper takes a path from a caller: only in the form every client
// sends, and resolved with the caller's own rights.
#pragma once

#include <sys/types.h>

#include <string>

#include "helper/peer_credentials.h"
#include "platform/mount_system.h"

namespace kelvane::helper {

// Absolute, and no "." or ".." component.
bool isPlainAbsolute(const std::string& path);

// pinDirectory under the caller's file-system identity, so that lookups and
// the folders made on the way are the caller's; root's need no switch.
PinnedDirectory pinAs(const PeerCredentials& peer, const std::string& path, bool createMissing,
                      mode_t mode = 0755);

}  // namespace kelvane::helper
