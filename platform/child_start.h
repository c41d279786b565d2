// Starting a child process, for spawn.cc: pipes, and the two ways of
// starting a program. posix_spawn serves the plain runs; a run whose child
// must change its identity, umask or process group, close inherited
// descriptors or die with its parent forks and execs instead.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/spawn.h"

namespace kelvane {

// A close-on-exec pipe; each end closes at most once.
class Pipe {
 public:
  Pipe();  // throws SystemError ("pipe")
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead();
  void closeWrite();

 private:
  int fds_[2] = {-1, -1};
};

// Starts the program at `path` (no shell, no PATH search) with `arguments`
// as argv[1]..., the environment and identity of `options`, standard input
// from `inFd` (-1: inherited) and the outputs to `outFd` and `errFd`. The
// child starts with no signal blocked and the usual dispositions, whatever
// this process does with its own. Returns its pid. Throws SystemError
// (operation "launch") when the program cannot be started, including when
// the child cannot take the identity asked for.
pid_t startChild(const std::string& path, const std::vector<std::string>& arguments,
                 const SpawnOptions& options, int inFd, int outFd, int errFd);

}  // namespace kelvane
