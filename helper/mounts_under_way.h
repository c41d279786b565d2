// The RAM disks this helper is mounting right now. A mount is recorded
// before it is attached, so that a helper killed at any moment leaves no
// RAM disk its record does not know; until it is attached, the kernel
// counts it in no namespace, and another call must not take its record
// for one whose mount has gone.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/mount_identity.h"

namespace kelvane::helper {

class MountsUnderWay {
 public:
  // Marks `mount` as under way for the life of the object.
  class Mark {
   public:
    Mark(MountsUnderWay& set, const MountIdentity& mount) : set_(set), mount_(mount) {
      const std::lock_guard<std::mutex> lock(set_.mutex_);
      set_.mounts_.push_back(mount_);
    }
    ~Mark() {
      const std::lock_guard<std::mutex> lock(set_.mutex_);
      set_.mounts_.erase(std::find(set_.mounts_.begin(), set_.mounts_.end(), mount_));
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    MountsUnderWay& set_;
    MountIdentity mount_;
  };

  bool contains(const MountIdentity& mount) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::find(mounts_.begin(), mounts_.end(), mount) != mounts_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MountIdentity> mounts_;
};

}  // namespace kelvane::helper
