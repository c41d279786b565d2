#include "helper/call_locks.h"

namespace kelvane::helper {

template <class Key>
std::unique_lock<std::mutex> CallLocks::lockIn(std::mutex& guard,
                                               std::map<Key, std::shared_ptr<std::mutex>>& locks,
                                               Key key) {
  std::shared_ptr<std::mutex> mutex;
  {
    const std::lock_guard<std::mutex> lock(guard);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    mutex = slot;
  }
  // The map keeps every mutex for as long as the helper runs: a few bytes
  // for each user and each RAM disk it has seen.
  return std::unique_lock<std::mutex>(*mutex);
}

CallLocks::Held CallLocks::lock(uid_t caller, std::optional<std::uint64_t> ramDisk) {
  Held held;
  held.caller = lockIn(guard_, callers_, caller);
  if (ramDisk) held.ramDisk = lockIn(guard_, ramDisks_, *ramDisk);
  return held;
}

}  // namespace kelvane::helper
