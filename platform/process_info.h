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

// CLOCK_BOOTTIME: monotonic, and unlike steady_clock it keeps counting while
// the machine is suspended.
std::chrono::nanoseconds bootClockNow();

}  // namespace kelvane
