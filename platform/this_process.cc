/*
 * Thin wrappers over process-wide system calls, plus a detached thread that takes interrupt
 * signals with sigwait().
 */
#include "platform/this_process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelvane::thisprocess {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

pid_t processId() { return ::getpid(); }
uid_t realUserId() { return ::getuid(); }
uid_t effectiveUserId() { return ::geteuid(); }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void setCreationMask(mode_t mask) { ::umask(mask); }

void exitNow(int status) { ::_exit(status); }

void handleInterruptsOnAThread(std::function<void(int signal)> onSignal) {
  const sigset_t set = interruptSignals();
  // Blocked before the thread starts, so that it inherits the mask; an unblocked signal could take
  // its default action instead of staying pending for sigwait().
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([onSignal = std::move(onSignal)] {
    const sigset_t waited = interruptSignals();
    for (;;) {
      int signal = 0;
      // The callback runs in ordinary thread context, not in a signal handler; signals arriving
      // meanwhile stay pending, repeats of one merged.
      if (sigwait(&waited, &signal) == 0) onSignal(signal);
    }
  }).detach();
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After 3 of 10 bytes, the next round writes the other 7.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kelvane::thisprocess
