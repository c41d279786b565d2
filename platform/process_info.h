// What the system tells about processes and time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace kelvane {

// The target of /proc/PID/exe read into a zero-filled 4096-byte buffer, up
// to the first NUL; nullopt when the link cannot be read.
std::optional<std::string> readExecutableLink(pid_t pid);

// Sends `signal` to the process; 0, or the error number (ESRCH: no such
// process, EPERM: not permitted).
int sendSignal(pid_t pid, int signal);

// Whether a process with this pid exists (one this process may not signal
// included).
bool processExists(pid_t pid);

// The processors online now.
long onlineProcessorCount();

// CLOCK_BOOTTIME: monotonic, and unlike steady_clock it keeps counting while
// the machine is suspended.
std::chrono::nanoseconds bootClockNow();

}  // namespace kelvane
