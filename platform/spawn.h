// Starting a program with both output streams captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct SpawnResult {
  // The exit status for a normal exit; the signal number when a signal ended
  // the process (the convention of the platform's process API).
  int status = 0;
  bool signaled = false;
  std::string out;         // raw bytes written to standard output
  std::string err;         // raw bytes written to standard error
  bool timedOut = false;   // killed at the time limit
  bool truncated = false;  // out or err was cut at the output limit
};

struct SpawnOptions {
  // "NAME=value" entries; nullopt inherits the caller's environment.
  std::optional<std::vector<std::string>> environment = std::nullopt;
  // Bytes for standard input, which is closed after them ("" gives end of
  // file at once); nullopt inherits the caller's standard input.
  std::optional<std::string> input = std::nullopt;
  // For a root process running a tool on a user's behalf. With `user`, the
  // child takes that uid and gid (real, effective and saved) and no
  // supplementary groups before exec. With `umask`, the child's file
  // creation mask. With `closeOtherDescriptors`, nothing but the three
  // standard streams survives the exec, whatever the caller left open.
  struct User {
    uid_t uid;
    gid_t gid;
  };
  std::optional<User> user = std::nullopt;
  std::optional<mode_t> umask = std::nullopt;
  bool closeOtherDescriptors = false;
  // With `timeLimit`, the child runs in a process group of its own, and the
  // group gets SIGKILL when the limit passes (which ends a stopped child
  // too); the result then says timedOut. With `outputLimit`, only the first
  // that many bytes of each stream are kept; the rest is read and dropped.
  std::optional<std::chrono::milliseconds> timeLimit = std::nullopt;
  std::optional<std::size_t> outputLimit = std::nullopt;
  // With `dieWithParent`, the child gets SIGKILL when the thread that
  // started it ends, however it ends (a killed caller included), and does
  // not start at all if the caller is gone already.
  bool dieWithParent = false;
};

// Runs the program at `path` (no shell, no PATH search) with `arguments`
// (argv[1]...). The working directory is inherited.
// Both pipes are drained while the child runs, so a child writing megabytes
// never blocks; once the child has exited, what is left in the pipes is read
// without waiting for descendants that may still hold them open.
// Throws SystemError (operation "launch") when the program cannot be started,
// including when the child cannot take the identity asked for.
SpawnResult spawnAndCollect(const std::string& path, const std::vector<std::string>& arguments,
                            const SpawnOptions& options = {});

}  // namespace kelvane

#include "platform/unique_fd.h"

namespace kelvane {

// A child whose output the caller reads while it runs.
struct StreamingChild {
  pid_t pid = -1;
  UniqueFd pidfd;  // signals go through it, so a reaped pid is never hit
  UniqueFd out;    // standard output's read end; empty when it goes to /dev/null
  UniqueFd err;    // standard error's read end; empty when it goes to /dev/null
};

// Starts the program (no shell, no PATH search) with each output piped when
// asked and sent to /dev/null otherwise, standard input inherited. The
// child dies with the calling thread (SpawnOptions::dieWithParent): a copy
// must never go on for a kelvane that was killed, while another one works
// on the same folders. Throws SystemError (operation "launch").
StreamingChild spawnStreaming(const std::string& path, const std::vector<std::string>& arguments,
                              bool pipeStdout, bool pipeStderr = true);

// Waits for the child to end and reaps it: {status, signaled} as in
// SpawnResult.
std::pair<int, bool> waitForChild(pid_t pid);

// Sends SIGTERM unless the child is gone already.
void requestTermination(const StreamingChild& child);

}  // namespace kelvane
