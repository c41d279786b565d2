#include "platform/child_start.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/mount.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/openat2.h>

#include <cerrno>
#include <string>

#include "platform/system_error.h"

extern char** environ;

namespace kelvane {
namespace {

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

// posix_spawn cannot change the child's identity or umask, so those runs
// fork. Between fork and exec the child makes only async-signal-safe calls
// (this process may have other threads), and the identity calls go straight
// to the kernel: the child has one thread, and glibc's wrappers would try to
// reach the parent's. A failure before exec comes back through a
// close-on-exec pipe as the launch error.
// Writes `text` to the file at `path` (one of /proc/self's), in the child.
bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// In the child, for an unprivileged user's views: a user namespace that maps
// the child's user and group to themselves, with a mount namespace of its
// own, in which each view is the folder its path leads to now, provided it
// is the one the parent opened. Returns 0 or the errno that stopped it.
int attachUsersViews(const SpawnOptions& options, const std::string& uidMap,
                     const std::string& gidMap) {
  if (::syscall(SYS_unshare, CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", uidMap) ||
      !writeProcFile("/proc/self/gid_map", gidMap)) {
    return errno;
  }
  if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (const auto& view : options.views) {
    if (view.mount >= 0) continue;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int folder =
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, view.path.c_str(), &how, sizeof how));
    if (folder < 0) return errno;
    struct stat found {};
    if (::fstat(folder, &found) != 0) return errno;
    if (found.st_dev != view.device || found.st_ino != view.inode) return ESTALE;
    // With the mounts inside it: those it holds are locked to it here.
    const int copy = static_cast<int>(
        ::syscall(SYS_open_tree, folder, "",
                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
    if (copy < 0) return errno;
    if (::syscall(SYS_move_mount, copy, "", AT_FDCWD, view.at.c_str(), MOVE_MOUNT_F_EMPTY_PATH) !=
        0) {
      return errno;
    }
  }
  return 0;
}

pid_t forkAndExec(const std::string& path, char* const argv[], char* const envp[], int inFd,
                  int outFd, int errFd, const SpawnOptions& options) {
  bool usersViews = false;
  for (const auto& view : options.views) usersViews = usersViews || view.mount < 0;
  // Made before the fork: the child only writes them.
  const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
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
    if (usersViews) {
      if (const int error = attachUsersViews(options, uidMap, gidMap); error != 0) fail(error);
    } else if (!options.views.empty()) {
      // Its own namespace, whose mounts nobody else sees and which ends with
      // it; the descriptors are still open (close-on-exec acts at exec).
      if (::syscall(SYS_unshare, CLONE_NEWNS) != 0) fail(errno);
      if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail(errno);
      }
      for (const auto& view : options.views) {
        if (::syscall(SYS_move_mount, view.mount, "", AT_FDCWD, view.at.c_str(),
                      MOVE_MOUNT_F_EMPTY_PATH) != 0) {
          fail(errno);
        }
      }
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

Pipe::Pipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw errnoError(errno, "pipe");
}

Pipe::~Pipe() {
  closeRead();
  closeWrite();
}

void Pipe::closeRead() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  fds_[0] = -1;
}

void Pipe::closeWrite() {
  if (fds_[1] >= 0) ::close(fds_[1]);
  fds_[1] = -1;
}

pid_t startChild(const std::string& path, const std::vector<std::string>& arguments,
                 const SpawnOptions& options, int inFd, int outFd, int errFd) {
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

  if (options.user || options.umask || options.closeOtherDescriptors || options.timeLimit ||
      options.dieWithParent || !options.views.empty()) {
    return forkAndExec(path, argv.data(), env, inFd, outFd, errFd, options);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  const ChildSignalAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, attributes.get(), argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw errnoError(rc, "launch", path);
  return pid;
}

}  // namespace kelvane
