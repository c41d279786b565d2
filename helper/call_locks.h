// The locks that make a look at the mount table and the mount or unmount
// it allowed one step.
//
// - Each caller but root has a lock of its own: two calls of one user
//   cannot both pass the per-user cap, or both mount on one folder. Root's
//   calls are not serialised: none of them waits for another.
// - Each RAM disk has one too, taken by every call that mounts inside it
//   and by every call that takes it down: the check that nothing is mounted
//   inside a RAM disk still holds when it goes, whoever mounts there.
// The caller's lock is taken first, then the RAM disk's; no call holds two
// RAM disks' locks, so no two calls wait for each other in a circle. And no
// call waits long: a call that cannot have its locks within kLockWait (one
// that holds them may be stalled on a folder that a user's file system
// never answers for) is refused as busy.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvane::helper {

inline constexpr std::chrono::seconds kLockWait{10};

class CallLocks {
 public:
  struct Held {
    // The mutexes live while someone holds or waits for them (mount ids
    // never repeat: a map that kept every one would grow with each mount).
    std::shared_ptr<std::timed_mutex> callerMutex, ramDiskMutex;
    std::unique_lock<std::timed_mutex> caller;   // not owned for root
    std::unique_lock<std::timed_mutex> ramDisk;  // not owned when none was asked for
  };
  // The caller's lock, then the lock of the RAM disk whose mount ID is
  // `ramDisk`, if one is given; nullopt when either is not free within
  // `wait`.
  std::optional<Held> lock(uid_t caller, std::optional<std::uint64_t> ramDisk,
                           std::chrono::milliseconds wait = kLockWait);
  // How many locks are kept now: those held or waited for.
  std::size_t kept();

 private:
  template <class Key>
  std::shared_ptr<std::timed_mutex> mutexIn(std::map<Key, std::weak_ptr<std::timed_mutex>>& locks,
                                            Key key);

  std::mutex guard_;
  std::map<uid_t, std::weak_ptr<std::timed_mutex>> callers_;
  std::map<std::uint64_t, std::weak_ptr<std::timed_mutex>> ramDisks_;
};

}  // namespace kelvane::helper
