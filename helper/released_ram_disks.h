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
// take.
//
// A helper started again goes on where the one before it stopped when
// that one's inotify descriptor was kept for it (systemd's descriptor
// store): the watches, under the same numbers, and the ends that came
// meanwhile are in it, and what each watch is for is in the state file (in
// a folder of root's, mode 0700), written whole on every change:
//
//   {"watches": [{"wd": 1, "mountID": 123, "unique": true, "device": 45,
//                 "owner": 1000, "bytes": 16777216, "detached": true,
//                 "held": 8388608}]}      ("held": null where not known)
//
// Without the kept descriptor the file says nothing (its numbers belong to
// another inotify) and is ignored: only the RAM disks still mounted are
// known then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/mount_identity.h"
#include "platform/superblock_watch.h"

namespace kelvane::helper {

struct ReleasedRamDisk {
  MountIdentity mount;
  uid_t owner = 0;
  std::uint64_t bytes = 0;  // its size
  bool detached = false;
  std::optional<std::uint64_t> held;  // once detached: what it held then
  bool operator==(const ReleasedRamDisk&) const = default;
};
// By inotify watch number; those below 0 have no watch (detaching()).
using ReleasedWatches = std::map<int, ReleasedRamDisk>;

// The state file's text, and what it says; nullopt when it is not one.
std::string encodeReleasedWatches(const ReleasedWatches& watches);
std::optional<ReleasedWatches> decodeReleasedWatches(const std::string& text);

class ReleasedRamDisks {
 public:
  // Keeps its state in `stateFile`; goes on with `kept` (an inotify
  // descriptor handed down, or -1). Throws SystemError.
  explicit ReleasedRamDisks(std::filesystem::path stateFile, int kept = -1);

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
  // undoDetach() when the unmount failed. A RAM disk that could not be
  // watched (`owner`'s, of `bytes`) counts from now on for good, since
  // nothing will tell when it ends: only its owner's own file systems or
  // mounts can have kept the helper from it.
  void detaching(const MountIdentity& mount, uid_t owner, std::uint64_t bytes,
                 std::optional<std::uint64_t> bytesHeld = {});
  void undoDetach(const MountIdentity& mount);
  // The unmounted RAM disks still alive whose owners `accountOf` counts as
  // `account`'s: how many, and the bytes they count by.
  struct Held {
    std::uint64_t bytes = 0;
    int count = 0;
  };
  Held heldBy(uid_t account, const std::function<uid_t(uid_t)>& accountOf) const;

  // The inotify descriptor to keep for the next helper, and whether this
  // one went on with a kept one.
  int descriptor() const { return watch_->descriptor(); }
  bool wentOn() const { return watch_->tookOverKept(); }

 private:
  struct Shared {
    std::mutex mutex;
    ReleasedWatches watches;
    std::filesystem::path stateFile;
    void save();  // with mutex held; logs what it cannot write
  };
  ReleasedRamDisk* entryOf(const MountIdentity& mount);  // with mutex held

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<SuperblockWatch> watch_;
};

}  // namespace kelvane::helper
