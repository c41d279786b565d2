// The locks that make a look at the mount table and the mount or unmount
// it allowed one step.
//
// - Each caller has a lock of its own: two calls of one user cannot both
//   pass the per-user cap, or both mount on one folder. A call that stalls
//   on a folder of the caller's (a FUSE page, userfaultfd) stalls only that
//   caller's calls.
// - Each RAM disk has one too, taken by every call that mounts inside it
//   and by every call that takes it down: the check that nothing is mounted
//   inside a RAM disk still holds when it goes, whoever mounts there.
// The caller's lock is taken first, then the RAM disk's; no call holds two
// RAM disks' locks, so no two calls wait for each other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kelvane::helper {

class CallLocks {
 public:
  struct Held {
    std::unique_lock<std::mutex> caller;
    std::unique_lock<std::mutex> ramDisk;  // not owned when none was asked for
  };
  // Waits for the caller's lock, then for the lock of the RAM disk whose
  // mount ID is `ramDisk`, if one is given.
  Held lock(uid_t caller, std::optional<std::uint64_t> ramDisk);

 private:
  template <class Key>
  static std::unique_lock<std::mutex> lockIn(std::mutex& guard,
                                             std::map<Key, std::shared_ptr<std::mutex>>& locks,
                                             Key key);

  std::mutex guard_;
  std::map<uid_t, std::shared_ptr<std::mutex>> callers_;
  std::map<std::uint64_t, std::shared_ptr<std::mutex>> ramDisks_;
};

}  // namespace kelvane::helper
