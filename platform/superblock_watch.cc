/*
 * Turns the kernel's inotify events into calls of two callbacks on a detached thread. The
 * constructor settles the inotify descriptor, the stop eventfd and the callbacks, and starts the
 * thread last; watch() adds to the same descriptor from the caller's side. Object and thread share
 * one State, so the descriptors outlast whichever lets go first. The destructor signals through
 * the eventfd and does not join.
 */
#include "platform/superblock_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {

struct SuperblockWatch::State {
  UniqueFd inotify;
  UniqueFd stop;
  std::function<void(int)> ended;
  std::function<void(const std::set<int>&)> overflowed;
  bool kept = false;
};

namespace {

std::set<int> liveWatchesOf(int inotify) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(inotify));
  if (!info) throw errnoError(errno, "open", "/proc/self/fdinfo");
  std::set<int> live;
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("inotify wd:")) continue;
    // The number stands in hex right after the 11 characters of the prefix: "inotify wd:1a ino:"
    // gives 26, as strtol stops at the space.
    live.insert(static_cast<int>(std::strtol(line.c_str() + 11, nullptr, 16)));
  }
  return live;
}

bool isInotify(int fd) {
  char target[64] = {};
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(self.c_str(), target, sizeof target - 1);
  return length > 0 &&
         std::string(target, static_cast<std::size_t>(length)) == "anon_inode:inotify";
}

}  // namespace

SuperblockWatch::SuperblockWatch(std::function<void(int)> ended,
                                 std::function<void(const std::set<int>&)> overflowed, int kept)
    : state_(std::make_shared<State>()) {
  // Non-blocking, so that the read after poll() cannot hang the thread and keep it from seeing the
  // stop event.
  if (kept >= 0 && isInotify(kept) && ::fcntl(kept, F_SETFL, O_NONBLOCK) == 0 &&
      ::fcntl(kept, F_SETFD, FD_CLOEXEC) == 0) {
    state_->inotify = UniqueFd(kept);
    state_->kept = true;
  } else {
    if (kept >= 0) ::close(kept);
    state_->inotify = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  }
  if (!state_->inotify) throw errnoError(errno, "inotify_init1");
  state_->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!state_->stop) throw errnoError(errno, "eventfd");
  // Set before the thread starts and not written again, so the thread reads them without a lock.
  state_->ended = std::move(ended);
  state_->overflowed = std::move(overflowed);
  std::thread([state = state_] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[] = {{state->inotify.get(), POLLIN, 0}, {state->stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the events: once stop is seen, ends still queued are not reported.
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(state->inotify.get(), buffer, sizeof buffer);
      if (got <= 0) continue;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_IGNORED) state->ended(event->wd);
        if (event->mask & IN_Q_OVERFLOW) {
          try {
            state->overflowed(liveWatchesOf(state->inotify.get()));
          } catch (const SystemError&) {
          }
        }
        // Events vary in length, a header of 16 bytes plus len: with len 0 the next one starts at
        // 16.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }).detach();
}

// Does not wait for the thread: a callback under way may still run after this returns, so what the
// callbacks refer to has to outlast it.
SuperblockWatch::~SuperblockWatch() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
}

int SuperblockWatch::descriptor() const { return state_->inotify.get(); }

bool SuperblockWatch::tookOverKept() const { return state_->kept; }

std::set<int> SuperblockWatch::liveWatches() const { return liveWatchesOf(state_->inotify.get()); }

int SuperblockWatch::watch(int fd, const std::string& path) {
  // Names the folder by its open descriptor, so the path is not looked up again; `path` serves the
  // error only.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The root of a mount is never deleted while mounted; the event asked
  // for hardly matters, IN_IGNORED comes whatever is asked.
  const int wd =
      ::inotify_add_watch(state_->inotify.get(), self.c_str(), IN_DELETE_SELF | IN_ONLYDIR);
  if (wd < 0) throw errnoError(errno, "inotify_add_watch", path);
  return wd;
}

}  // namespace kelvane
