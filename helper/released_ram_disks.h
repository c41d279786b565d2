// The memory of RAM disks after their unmount. An unmount detaches the
// RAM disk lazily: a copy of it in a mount namespace of the user's own, an
// open file or a working directory in it keeps its file system, and its
// memory, alive, with the helper's record of it gone. A user could so
// unmount and mount again without end and hold any amount of memory. So
// each RAM disk the helper mounts is watched (platform/superblock_watch.h),
// and from its unmount on it counts against its owner's budget until its
// file system has ended: by what it held when the unmount made it
// read-only, since nothing can grow it then, or by its size where the
// unmount could not (a file on it still open for writing). So a copy that
// another user's namespace keeps costs its owner no more than her files
// take. Kept in memory only: a helper started later
// knows of none that were unmounted before it started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/mount_identity.h"
#include "platform/superblock_watch.h"

namespace kelvane::helper {

class ReleasedRamDisks {
 public:
  ReleasedRamDisks();  // throws SystemError

  // Watches the RAM disk whose root `fd` is, `owner`'s, of `bytes`.
  // Throws SystemError.
  void watch(int fd, const std::string& path, const MountIdentity& mount, uid_t owner,
             std::uint64_t bytes);
  // watch(), unless `mount` is watched already.
  void watchUnlessWatched(int fd, const std::string& path, const MountIdentity& mount, uid_t owner,
                          std::uint64_t bytes);
  void resized(const MountIdentity& mount, std::uint64_t bytes);
  // Its unmount begins: counted here from now on, until its file system
  // ends, as `bytesHeld` (at most its size; nullopt: its size).
  // undoDetach() when the unmount failed.
  void detaching(const MountIdentity& mount, std::optional<std::uint64_t> bytesHeld = {});
  void undoDetach(const MountIdentity& mount);
  // The bytes of the unmounted RAM disks still alive whose owners
  // `accountOf` counts as `account`'s.
  std::uint64_t heldBy(uid_t account, const std::function<uid_t(uid_t)>& accountOf) const;

 private:
  struct Entry {
    MountIdentity mount;
    uid_t owner = 0;
    std::uint64_t bytes = 0;
    bool detached = false;
    std::optional<std::uint64_t> held;  // once detached
  };
  Entry* entryOf(const MountIdentity& mount);  // with mutex_ held

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<int, Entry>> entries_ = std::make_shared<std::map<int, Entry>>();
  std::unique_ptr<SuperblockWatch> watch_;
};

}  // namespace kelvane::helper
