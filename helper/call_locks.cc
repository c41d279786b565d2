#include "helper/call_locks.h"

namespace kelvane::helper {

template <class Key>
std::shared_ptr<std::timed_mutex> CallLocks::mutexIn(
    std::map<Key, std::shared_ptr<std::timed_mutex>>& locks, Key key) {
  const std::lock_guard<std::mutex> lock(guard_);
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  // The map keeps every mutex for as long as the helper runs: a few bytes
  // for each user and each RAM disk it has seen.
  return slot;
}

std::optional<CallLocks::Held> CallLocks::lock(uid_t caller, std::optional<std::uint64_t> ramDisk,
                                               std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  Held held;
  if (caller != 0) {
    held.caller = std::unique_lock<std::timed_mutex>(*mutexIn(callers_, caller), until);
    if (!held.caller.owns_lock()) return std::nullopt;
  }
  if (ramDisk) {
    held.ramDisk = std::unique_lock<std::timed_mutex>(*mutexIn(ramDisks_, *ramDisk), until);
    if (!held.ramDisk.owns_lock()) return std::nullopt;
  }
  return held;
}

}  // namespace kelvane::helper
