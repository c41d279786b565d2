/*
 * Signals a list of processes and polls until they are gone or time runs out.
 */
#include "core/system/process_terminator.h"

#include <cerrno>
#include <thread>

#include "platform/process_info.h"

namespace kelvane {

std::vector<pid_t> ProcessTerminator::sendSignal(const std::vector<pid_t>& pids, int signal) const {
  std::vector<pid_t> notPermitted;
  for (pid_t pid : pids) {
    // The qualifier selects the free function; the bare name would find this member instead.
    if (kelvane::sendSignal(pid, signal) == EPERM) notPermitted.push_back(pid);
  }
  return notPermitted;
}

std::vector<pid_t> ProcessTerminator::waitForExit(std::vector<pid_t> pids,
                                                  std::chrono::milliseconds timeout) const {
  const auto deadline = bootClockNow() + timeout;
  for (;;) {
    std::erase_if(pids, [](pid_t pid) { return !processExists(pid); });
    // The list is pruned before the clock is read, so even a zero timeout checks each process
    // once.
    if (pids.empty() || bootClockNow() >= deadline) return pids;
    std::this_thread::sleep_for(pollInterval_);
  }
}

}  // namespace kelvane
