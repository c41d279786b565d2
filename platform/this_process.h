// The running process: who it is, the settings it makes for itself, and
// the signals that interrupt it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string_view>

namespace kelvane::thisprocess {

pid_t processId();
uid_t realUserId();
uid_t effectiveUserId();

// Writes to a closed pipe or socket fail with EPIPE instead of ending the
// process.
void ignoreBrokenPipes();

// The permission bits taken away from every file and folder it creates.
void setCreationMask(mode_t mask);

// Ends the process at once with `status`: no destructors, no flushing.
[[noreturn]] void exitNow(int status);

// Blocks SIGINT, SIGTERM and SIGHUP (a closed terminal) in the calling
// thread, and so in every thread started after, and calls `onSignal` with
// each one's number, as it arrives, on a thread of its own. Call once,
// before any other thread starts.
void handleInterruptsOnAThread(std::function<void(int signal)> onSignal);

// Writes all of `text` to the descriptor, retrying short writes and EINTR;
// gives up quietly on any other failure (output has nowhere else to go).
void writeAll(int fd, std::string_view text);
inline constexpr int standardOutput = 1;
inline constexpr int standardError = 2;

}  // namespace kelvane::thisprocess
