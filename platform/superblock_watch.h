// Tells when a file system is gone for good. A lazy unmount only detaches
// a mount; the file system lives on while a copy of the mount (in a mount
// namespace of the user's own), an open file or a working directory still
// holds it, and a tmpfs keeps its memory all that while. The kernel ends
// every inotify watch on a file system when the file system itself ends
// (IN_IGNORED), and a watch does not keep it alive: so a watch on its root
// reports the end, however late.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace kelvane {

class SuperblockWatch {
 public:
  // `ended` is called, on a thread of the watch's own, with the number
  // watch() gave, once that file system has ended. With `kept`, an inotify
  // descriptor of an earlier watch (one a process before this one handed to
  // systemd's descriptor store), its watches go on, under the same numbers,
  // and the ends reported while nobody read it come first; anything but an
  // inotify descriptor is closed and a new one made. Throws SystemError.
  // When the kernel's queue of events overflowed, ends were lost: then
  // `overflowed` is called instead, on that thread, with the numbers of the
  // watches still alive (liveWatches()).
  SuperblockWatch(std::function<void(int)> ended,
                  std::function<void(const std::set<int>&)> overflowed, int kept = -1);
  ~SuperblockWatch();
  SuperblockWatch(const SuperblockWatch&) = delete;
  SuperblockWatch& operator=(const SuperblockWatch&) = delete;

  // Watches the file system that the folder open at `fd` (O_PATH will do)
  // lies on; its number. Throws SystemError (ENOSPC when the user's
  // inotify watches are used up).
  int watch(int fd, const std::string& path);
  // The inotify descriptor, to keep beyond this process; whether it was
  // the `kept` one.
  int descriptor() const;
  // The numbers of the watches the kernel still holds (from the
  // descriptor's fdinfo). Throws SystemError.
  std::set<int> liveWatches() const;
  bool tookOverKept() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane
