#include "helper/caller_paths.h"

#include <string_view>

namespace kelvane::helper {

bool isPlainAbsolute(const std::string& path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name = std::string_view(path).substr(start, end - start);
    if (name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

PinnedDirectory pinAs(const PeerCredentials& peer, const std::string& path, bool createMissing,
                      mode_t mode) {
  if (peer.uid == 0) return pinDirectory(path, createMissing, mode);
  ScopedFsIdentity identity(peer.uid, peer.gid);
  return pinDirectory(path, createMissing, mode);
}

}  // namespace kelvane::helper
