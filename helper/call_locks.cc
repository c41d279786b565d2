/*
 * Keeps one timed mutex per key in two maps of weak references. A lookup runs under guard_, but
 * the wait for the mutex comes after guard_ is released, so a stalled call does not block other
 * lookups. The returned Held owns both the mutexes and their locks.
 */
#include "helper/call_locks.h"

namespace kelvane::helper {

template <class Key>
std::shared_ptr<std::timed_mutex> CallLocks::mutexIn(
    std::map<Key, std::weak_ptr<std::timed_mutex>>& locks, Key key) {
  const std::lock_guard<std::mutex> lock(guard_);
  std::shared_ptr<std::timed_mutex> mutex = locks[key].lock();
  // Null for a new key and for an expired entry alike.
  if (!mutex) {
    mutex = std::make_shared<std::timed_mutex>();
    locks[key] = mutex;
  }
  // Those nobody holds or waits for go: the map stays as large as the
  // calls under way.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  return mutex;
}

std::optional<CallLocks::Held> CallLocks::lock(uid_t caller, std::optional<std::uint64_t> ramDisk,
                                               std::chrono::milliseconds wait) {
  // One deadline serves both waits: of 10 s, a caller's lock that took 4 leaves the RAM disk's 6.
  const auto until = std::chrono::steady_clock::now() + wait;
  Held held;
  if (caller != 0) {
    held.callerMutex = mutexIn(callers_, caller);
    held.caller = std::unique_lock<std::timed_mutex>(*held.callerMutex, until);
    if (!held.caller.owns_lock()) return std::nullopt;
  }
  if (ramDisk) {
    held.ramDiskMutex = mutexIn(ramDisks_, *ramDisk);
    held.ramDisk = std::unique_lock<std::timed_mutex>(*held.ramDiskMutex, until);
    // Leaving here destroys held, which gives the caller's lock back too.
    if (!held.ramDisk.owns_lock()) return std::nullopt;
  }
  return held;
}

std::size_t CallLocks::kept() {
  const std::lock_guard<std::mutex> lock(guard_);
  std::erase_if(callers_, [](const auto& entry) { return entry.second.expired(); });
  std::erase_if(ramDisks_, [](const auto& entry) { return entry.second.expired(); });
  return callers_.size() + ramDisks_.size();
}

}  // namespace kelvane::helper
