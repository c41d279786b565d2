#include "platform/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/system_error.h"

extern char** environ;

namespace kelvane {
namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw errnoError(errno, "pipe");
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() { closeFd(fds_[0]); }
  // Gives the read end to the caller.
  int releaseRead() { return std::exchange(fds_[0], -1); }
  void closeWrite() { closeFd(fds_[1]); }

 private:
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Where a stream's bytes go: all of them, or the first `limit`.
struct Sink {
  std::string& bytes;
  std::size_t limit = std::string::npos;
  bool* truncated = nullptr;
  void append(const char* data, std::size_t size) {
    const std::size_t room = limit - std::min(limit, bytes.size());
    bytes.append(data, std::min(room, size));
    if (size > room && truncated != nullptr) *truncated = true;
  }
};

// Reads what is available into `sink`. Returns false at end of file or on
// an error, after which the stream is finished.
bool readSome(int fd, Sink sink) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Children start with no signal blocked and the usual dispositions, whatever
// this process does with its signals (kelvane blocks SIGINT and SIGTERM and
// waits for them on a thread of its own).
class ChildSignalAttributes {
 public:
  ChildSignalAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSignalAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Writes to the child's standard input without letting SIGPIPE end this
// process when the child has stopped reading: the signal is blocked on this
// thread for the write and a pending one is consumed.
ssize_t writeWithoutSigpipe(int fd, std::string_view bytes) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  const int writeErrno = errno;
  if (n < 0 && writeErrno == EPIPE) {
    const timespec zero{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeErrno;
  return n;
}

void drainWithoutWaiting(Pipe& pipe, Sink sink) {
  if (pipe.read() < 0) return;
  ::fcntl(pipe.read(), F_SETFL, ::fcntl(pipe.read(), F_GETFL) | O_NONBLOCK);
  // Reads until a read brings nothing; a bounded sink may stop growing
  // before that, so count what was read, not what was kept.
  for (int rounds = 0; rounds < 4096; ++rounds) {
    int available = 0;
    if (::ioctl(pipe.read(), FIONREAD, &available) != 0 || available <= 0) break;
    if (!readSome(pipe.read(), sink)) break;
  }
  pipe.closeRead();
}

// posix_spawn cannot change the child's identity or umask, so those runs
// fork. Between fork and exec the child makes only async-signal-safe calls
// (this process may have other threads), and the identity calls go straight
// to the kernel: the child has one thread, and glibc's wrappers would try to
// reach the parent's. A failure before exec comes back through a
// close-on-exec pipe as the launch error.
pid_t forkAndExec(const std::string& path, char* const argv[], char* const envp[], int inFd,
                  int outFd, int errFd, const SpawnOptions& options) {
  Pipe report;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int error) {
      [[maybe_unused]] ssize_t n = ::write(report.write(), &error, sizeof error);
      ::_exit(127);
    };
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) {
      ::sigaction(signal, &defaults, nullptr);
    }
    if (inFd >= 0 && ::dup2(inFd, STDIN_FILENO) < 0) fail(errno);
    if (::dup2(outFd, STDOUT_FILENO) < 0 || ::dup2(errFd, STDERR_FILENO) < 0) fail(errno);
    if (options.user) {
      const auto [uid, gid] = *options.user;
      if (::syscall(SYS_setgroups, 0, nullptr) != 0) fail(errno);
      if (::syscall(SYS_setresgid, gid, gid, gid) != 0) fail(errno);
      if (::syscall(SYS_setresuid, uid, uid, uid) != 0) fail(errno);
    }
    if (options.umask) ::umask(*options.umask);
    if (options.dieWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the caller died before the line above
    }
    if (options.timeLimit && ::setpgid(0, 0) != 0) fail(errno);
    // Marked rather than closed, so the report pipe stays usable until exec.
    if (options.closeOtherDescriptors &&
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      fail(errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv, envp);
    fail(errno);
  }
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw errnoError(forkErrno, "launch", path);
  report.closeWrite();
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(report.read(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw errnoError(childErrno, "launch", path);
  }
  return pid;
}

}  // namespace

SpawnResult spawnAndCollect(const std::string& path, const std::vector<std::string>& arguments,
                            const SpawnOptions& options) {
  Pipe out, err;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  std::optional<Pipe> in;
  if (options.input) in.emplace();

  pid_t pid = -1;
  if (options.user || options.umask || options.closeOtherDescriptors || options.timeLimit) {
    pid = forkAndExec(path, argv.data(), env, in ? in->read() : -1, out.write(), err.write(),
                      options);
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in) posix_spawn_file_actions_adddup2(&actions, in->read(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write(), STDERR_FILENO);
    const ChildSignalAttributes attributes;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw errnoError(rc, "launch", path);
  }
  out.closeWrite();
  err.closeWrite();
  std::string_view pending;
  if (in) {
    in->closeRead();
    pending = *options.input;
    ::fcntl(in->write(), F_SETFL, ::fcntl(in->write(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in->closeWrite();
  }

  // The pidfd tells when the child has exited even while a descendant keeps
  // a pipe open. Without one (old kernels) we read to end of file.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  SpawnResult result;
  const std::size_t limit = options.outputLimit.value_or(std::string::npos);
  Sink outSink{result.out, limit, &result.truncated};
  Sink errSink{result.err, limit, &result.truncated};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeLimit) deadline = std::chrono::steady_clock::now() + *options.timeLimit;
  auto pollTimeout = [&]() -> int {
    if (!deadline || result.timedOut) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
  };
  auto killAtTheLimit = [&] {
    if (result.timedOut || !deadline || std::chrono::steady_clock::now() < *deadline) return;
    result.timedOut = true;
    ::kill(-pid, SIGKILL);  // the group the child leads; the child is not reaped yet
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  };
  bool exited = false;
  while (out.read() >= 0 || err.read() >= 0 || (deadline && pidfd >= 0)) {
    pollfd fds[4];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, pidIndex = -1, inIndex = -1;
    if (in && in->write() >= 0) fds[inIndex = count++] = {in->write(), POLLOUT, 0};
    if (out.read() >= 0) fds[outIndex = count++] = {out.read(), POLLIN, 0};
    if (err.read() >= 0) fds[errIndex = count++] = {err.read(), POLLIN, 0};
    if (pidfd >= 0) fds[pidIndex = count++] = {pidfd, POLLIN, 0};
    const int ready = ::poll(fds, count, pollTimeout());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    killAtTheLimit();
    if (inIndex >= 0 && fds[inIndex].revents) {
      // A child that stops reading (or exits) ends the input; that is its
      // business, not a failure of the run.
      ssize_t n = writeWithoutSigpipe(in->write(), pending);
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in->closeWrite();
    }
    if (outIndex >= 0 && fds[outIndex].revents && !readSome(out.read(), outSink)) {
      out.closeRead();
    }
    if (errIndex >= 0 && fds[errIndex].revents && !readSome(err.read(), errSink)) {
      err.closeRead();
    }
    if (pidIndex >= 0 && fds[pidIndex].revents) {
      exited = true;
      break;
    }
  }
  if (exited) {
    drainWithoutWaiting(out, outSink);
    drainWithoutWaiting(err, errSink);
  }
  if (pidfd >= 0) ::close(pidfd);

  // Without a pidfd, a child that closed its output is waited for here, and
  // the time limit still holds: poll its state until it passes.
  int status = 0;
  for (;;) {
    const bool polling = deadline && !result.timedOut;
    const pid_t reaped = ::waitpid(pid, &status, polling ? WNOHANG : 0);
    if (reaped == pid || (reaped < 0 && errno != EINTR)) break;
    if (reaped == 0) {
      killAtTheLimit();
      if (!result.timedOut) ::usleep(10000);
    }
  }
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.status = WTERMSIG(status);
  } else {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

StreamingChild spawnStreaming(const std::string& path, const std::vector<std::string>& arguments,
                              bool pipeStdout, bool pipeStderr) {
  std::optional<Pipe> out, err;
  if (pipeStdout) out.emplace();
  if (pipeStderr) err.emplace();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) throw errnoError(errno, "open", "/dev/null");
  SpawnOptions options;
  options.dieWithParent = true;
  const pid_t pid = forkAndExec(path, argv.data(), environ, -1, out ? out->write() : null.get(),
                                err ? err->write() : null.get(), options);

  StreamingChild child;
  child.pid = pid;
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (out) {
    out->closeWrite();
    child.out = UniqueFd(out->releaseRead());
  }
  if (err) {
    err->closeWrite();
    child.err = UniqueFd(err->releaseRead());
  }
  return child;
}

std::pair<int, bool> waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {WTERMSIG(status), true};
  return {WEXITSTATUS(status), false};
}

void requestTermination(const StreamingChild& child) {
  if (child.pidfd) {
    ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGTERM, nullptr, 0);
  } else if (child.pid > 0) {
    ::kill(child.pid, SIGTERM);
  }
}

}  // namespace kelvane
