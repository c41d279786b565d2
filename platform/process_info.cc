/*
 * Thin wrappers over system calls that keep no state, so an answer about a process may be outdated
 * as soon as it returns.
 */
#include "platform/process_info.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kelvane {

int sendSignal(pid_t pid, int signal) { return ::kill(pid, signal) == 0 ? 0 : errno; }

// Signal 0 delivers nothing and only runs the checks; EPERM therefore counts as existing.
bool processExists(pid_t pid) { return sendSignal(pid, 0) != ESRCH; }

long onlineProcessorCount() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

std::optional<std::string> readExecutableLink(pid_t pid) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // One byte is held back because readlink writes no terminator and strlen needs one.
  if (::readlink(link.c_str(), buffer.data(), buffer.size() - 1) < 1) return std::nullopt;
  return std::string(buffer.data(), std::strlen(buffer.data()));
}

std::chrono::nanoseconds bootClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kelvane
