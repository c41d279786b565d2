// Notices when the mount at a path stops being the one that was there:
// unmounted (the path then leads to the folder beneath) or covered by
// another mount. For a copy that must read one mount and nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace kelvane {

// The number of the mount that `path` leads to now, as
// /proc/self/mountinfo numbers it. Throws SystemError.
std::uint64_t mountIdAt(const std::string& path);

class MountWatch {
 public:
  // Remembers the mount at `path` and watches the mount table from a thread
  // of its own; `onChange` is called once, from that thread, when the path
  // leads to another mount. Throws SystemError when the path's mount cannot
  // be read.
  MountWatch(std::string path, std::function<void()> onChange);
  ~MountWatch();  // stops and joins the thread
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Whether the path leads to another mount than at the start, asked now.
  bool changed() const;

 private:
  void watch();

  std::string path_;
  std::uint64_t mountId_;
  std::function<void()> onChange_;
  UniqueFd stop_;  // an eventfd that ends the thread
  std::thread thread_;
};

}  // namespace kelvane
