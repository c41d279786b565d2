// Running a program to its end: its output either collected or handed on
// as it arrives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
  bool stopped = false;    // runStreaming: asked to terminate on a stop request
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
  // With `readPause` (runStreaming only), after each chunk of output the run
  // waits this long, or until the child exits, before it reads again: a
  // child that writes a line at a time is then read in batches instead of
  // waking this process for every line.
  std::optional<std::chrono::milliseconds> readPause = std::nullopt;
  // For a process giving a tool folders that others may change: with
  // `views`, the child runs in a mount namespace of its own, where each view
  // is attached at `at` (an existing folder that only the process's user and
  // root may change; folder_views.h makes them). Root's views are detached
  // mounts open at `mount` (what was opened, whatever its name leads to by
  // now, following no link). Another user's (mount -1) are found at `path`
  // by the child itself, in a user namespace of its own that maps only its
  // user and group to themselves, through no link, and taken only when they
  // are the folder `device` and `inode` name (else the launch fails with
  // ESTALE); they are copied with the mounts inside them, as the path would
  // show them.
  struct FolderView {
    int mount = -1;
    std::string at;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::vector<FolderView> views = {};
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

// Where runStreaming hands each stream's bytes as they arrive; a stream
// without a handler goes to /dev/null.
struct OutputHandlers {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Runs the program as spawnAndCollect does, but hands the output to
// `handlers` on the calling thread, chunk by chunk, and keeps none of it
// (SpawnResult's out and err stay empty). A stop request on `stop` sends the
// child SIGTERM, once, through its pidfd (so a reaped pid is never hit), and
// the run still ends only when the child has, with `stopped` set.
SpawnResult runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                         const SpawnOptions& options, const OutputHandlers& handlers,
                         std::stop_token stop = {});

}  // namespace kelvane
