// Signalling a set of processes and waiting until they are gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace kelvane {

class ProcessTerminator {
 public:
  explicit ProcessTerminator(
      std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100))
      : pollInterval_(pollInterval) {}

  std::chrono::milliseconds pollInterval() const { return pollInterval_; }

  // Sends `signal` to each pid in order; returns, in the same order, the pids
  // for which that was not permitted (EPERM). Other failures, such as a
  // process that is already gone, are not reported.
  std::vector<pid_t> sendSignal(const std::vector<pid_t>& pids, int signal) const;

  // Returns as soon as none of `pids` is alive (empty list), or the ones
  // still alive once `timeout` has passed. Time is measured on a clock that
  // keeps counting while the machine sleeps. A pid counts as alive unless a
  // null signal to it fails with ESRCH.
  std::vector<pid_t> waitForExit(std::vector<pid_t> pids, std::chrono::milliseconds timeout) const;

 private:
  std::chrono::milliseconds pollInterval_;
};

}  // namespace kelvane
