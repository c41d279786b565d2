// Who is at the other end of a helper connection, as the kernel reports it
// (SO_PEERCRED, SO_PEERGROUPS). The only identity the helper believes.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kelvane::helper {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary (SO_PEERGROUPS)
};

}  // namespace kelvane::helper
