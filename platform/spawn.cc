#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/child_start.h"
#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
using Handler = std::function<void(std::string_view)>;

// Reads what is available and hands it on. Returns false at end of file or
// on an error, after which the stream is finished.
bool readSome(int fd, const Handler& handle) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      handle(std::string_view(buffer, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Once the child has exited, takes what is left in the pipe without waiting
// for descendants that may still hold it open.
void drainWithoutWaiting(std::optional<Pipe>& pipe, const Handler& handle) {
  if (!pipe || pipe->read() < 0) return;
  ::fcntl(pipe->read(), F_SETFL, ::fcntl(pipe->read(), F_GETFL) | O_NONBLOCK);
  for (int rounds = 0; rounds < 4096; ++rounds) {
    int available = 0;
    if (::ioctl(pipe->read(), FIONREAD, &available) != 0 || available <= 0) break;
    if (!readSome(pipe->read(), handle)) break;
  }
  pipe->closeRead();
}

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

int millisecondsUntil(Clock::time_point moment) {
  // Rounded up: rounded down, the last fraction of a millisecond would be
  // spent in polls that return at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(moment - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT32_MAX));
}

// The earlier of two poll timeouts, -1 standing for none.
int earlier(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Where a stream's bytes go: all of them, or the first `limit`.
struct Sink {
  std::string bytes;
  std::size_t limit = std::string::npos;
  bool truncated = false;
  void append(std::string_view data) {
    const std::size_t room = limit - std::min(limit, bytes.size());
    bytes.append(data.substr(0, room));
    if (data.size() > room) truncated = true;
  }
};

bool isOpen(const std::optional<Pipe>& pipe) { return pipe && pipe->read() >= 0; }

// One run of a child, from its start to its reaping, on the calling thread.
class StreamedRun {
 public:
  StreamedRun(const std::string& path, const std::vector<std::string>& arguments,
              const SpawnOptions& options, const OutputHandlers& handlers, std::stop_token stop);
  // A run left by an exception (a handler's, say) kills and reaps its child.
  ~StreamedRun();
  StreamedRun(const StreamedRun&) = delete;
  StreamedRun& operator=(const StreamedRun&) = delete;
  // Hands on the output until the child has exited (or, without a pidfd,
  // closed its outputs), drains what is left without waiting for
  // descendants, and reaps the child.
  SpawnResult finish();

 private:
  bool watching() const;
  enum class Polled { again, exited, failed };
  Polled pollOnce();
  void feedInput();
  void readStream(std::optional<Pipe>& pipe, const Handler& handle);
  void killAtTheLimit();
  void terminate();
  void reap();

  const SpawnOptions& options_;
  const OutputHandlers& handlers_;
  std::stop_token stop_;
  std::optional<Pipe> in_, out_, err_, wake_;
  std::string_view pending_;  // input not yet written
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<Clock::time_point> deadline_;
  Clock::time_point pauseUntil_ = Clock::time_point::min();  // readPause
  bool reaped_ = false;
  SpawnResult result_;
};

StreamedRun::StreamedRun(const std::string& path, const std::vector<std::string>& arguments,
                         const SpawnOptions& options, const OutputHandlers& handlers,
                         std::stop_token stop)
    : options_(options), handlers_(handlers), stop_(std::move(stop)) {
  // Made before the child, so that nothing fails between its start and the
  // loop that must end it.
  if (stop_.stop_possible()) wake_.emplace();
  if (options.input) in_.emplace();
  if (handlers.out) out_.emplace();
  if (handlers.err) err_.emplace();
  UniqueFd null;
  if (!out_ || !err_) {
    null = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) throw errnoError(errno, "open", "/dev/null");
  }
  pid_ = startChild(path, arguments, options, in_ ? in_->read() : -1,
                    out_ ? out_->write() : null.get(), err_ ? err_->write() : null.get());
  if (out_) out_->closeWrite();
  if (err_) err_->closeWrite();
  if (in_) {
    in_->closeRead();
    pending_ = *options.input;
    ::fcntl(in_->write(), F_SETFL, ::fcntl(in_->write(), F_GETFL) | O_NONBLOCK);
    if (pending_.empty()) in_->closeWrite();
  }
  // The pidfd tells when the child has exited even while a descendant keeps
  // a pipe open. Without one (old kernels) the run reads to end of file.
  pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (options.timeLimit) deadline_ = Clock::now() + *options.timeLimit;
}

StreamedRun::~StreamedRun() {
  if (reaped_) return;
  if (pidfd_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

SpawnResult StreamedRun::finish() {
  // A stop request may come from any thread. Through the pidfd it reaches
  // the child at once, whatever the loop is doing (a handler may be slow);
  // the wake pipe tells the loop. The loop is told first: a poll that sees
  // the child's exit then sees the wake too, so an exit that the signal
  // caused is never taken for the child's own.
  const std::stop_callback onStop(stop_, [this] {
    const char byte = 0;
    (void)!::write(wake_->write(), &byte, 1);
    if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
  });
  Polled polled = Polled::again;
  while (polled == Polled::again && watching()) polled = pollOnce();
  if (polled == Polled::exited) {
    drainWithoutWaiting(out_, handlers_.out);
    drainWithoutWaiting(err_, handlers_.err);
  }
  reap();
  return result_;
}

bool StreamedRun::watching() const {
  if (isOpen(out_) || isOpen(err_) || (in_ && in_->write() >= 0)) return true;
  // Outputs closed: the pidfd still tells the time limit or a stop request.
  return pidfd_ && (deadline_ || (wake_ && !result_.stopped));
}

StreamedRun::Polled StreamedRun::pollOnce() {
  const bool paused = Clock::now() < pauseUntil_;
  pollfd fds[5];
  nfds_t count = 0;
  int inIndex = -1, outIndex = -1, errIndex = -1, pidIndex = -1, wakeIndex = -1;
  if (in_ && in_->write() >= 0) fds[inIndex = count++] = {in_->write(), POLLOUT, 0};
  if (isOpen(out_) && !paused) fds[outIndex = count++] = {out_->read(), POLLIN, 0};
  if (isOpen(err_) && !paused) fds[errIndex = count++] = {err_->read(), POLLIN, 0};
  if (pidfd_) fds[pidIndex = count++] = {pidfd_.get(), POLLIN, 0};
  if (wake_ && !result_.stopped) fds[wakeIndex = count++] = {wake_->read(), POLLIN, 0};
  const int untilLimit = deadline_ && !result_.timedOut ? millisecondsUntil(*deadline_) : -1;
  const int timeout = earlier(untilLimit, paused ? millisecondsUntil(pauseUntil_) : -1);
  if (::poll(fds, count, timeout) < 0) return errno == EINTR ? Polled::again : Polled::failed;
  killAtTheLimit();
  if (wakeIndex >= 0 && fds[wakeIndex].revents) terminate();
  if (inIndex >= 0 && fds[inIndex].revents) feedInput();
  if (outIndex >= 0 && fds[outIndex].revents) readStream(out_, handlers_.out);
  if (errIndex >= 0 && fds[errIndex].revents) readStream(err_, handlers_.err);
  return pidIndex >= 0 && fds[pidIndex].revents ? Polled::exited : Polled::again;
}

// A child that stops reading (or exits) ends the input; that is its
// business, not a failure of the run.
void StreamedRun::feedInput() {
  const ssize_t n = writeWithoutSigpipe(in_->write(), pending_);
  if (n > 0) pending_.remove_prefix(static_cast<std::size_t>(n));
  if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_.empty()) in_->closeWrite();
}

void StreamedRun::readStream(std::optional<Pipe>& pipe, const Handler& handle) {
  if (!readSome(pipe->read(), handle)) {
    pipe->closeRead();
  } else if (options_.readPause) {
    pauseUntil_ = Clock::now() + *options_.readPause;
  }
}

void StreamedRun::killAtTheLimit() {
  if (result_.timedOut || !deadline_ || Clock::now() < *deadline_) return;
  result_.timedOut = true;
  ::kill(-pid_, SIGKILL);  // the group the child leads; the child is not reaped yet
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
}

// The stop callback has signalled the child through its pidfd already.
void StreamedRun::terminate() {
  result_.stopped = true;
  if (!pidfd_) ::kill(pid_, SIGTERM);  // not reaped yet, so still this child's pid
}

// Without a pidfd, a child that closed its output is waited for here, and
// the time limit and a stop request still hold: poll its state meanwhile.
void StreamedRun::reap() {
  int status = 0;
  for (;;) {
    const bool stoppable = wake_ && !result_.stopped;
    const bool polling = (deadline_ && !result_.timedOut) || stoppable;
    const pid_t reaped = ::waitpid(pid_, &status, polling ? WNOHANG : 0);
    if (reaped == pid_ || (reaped < 0 && errno != EINTR)) break;
    if (reaped == 0) {
      killAtTheLimit();
      if (stoppable && stop_.stop_requested()) terminate();
      ::usleep(10000);
    }
  }
  reaped_ = true;
  // A stop asked for before the child was reaped may have ended it at any
  // point (through the pidfd, the callback signals it itself): the run was
  // stopped, whatever the child's status says.
  if (wake_ && stop_.stop_requested()) result_.stopped = true;
  if (WIFSIGNALED(status)) {
    result_.signaled = true;
    result_.status = WTERMSIG(status);
  } else {
    result_.status = WEXITSTATUS(status);
  }
}

}  // namespace

SpawnResult runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                         const SpawnOptions& options, const OutputHandlers& handlers,
                         std::stop_token stop) {
  return StreamedRun(path, arguments, options, handlers, std::move(stop)).finish();
}

SpawnResult spawnAndCollect(const std::string& path, const std::vector<std::string>& arguments,
                            const SpawnOptions& options) {
  const std::size_t limit = options.outputLimit.value_or(std::string::npos);
  Sink out, err;
  out.limit = err.limit = limit;
  SpawnResult result = runStreaming(
      path, arguments, options,
      {[&](std::string_view b) { out.append(b); }, [&](std::string_view b) { err.append(b); }});
  result.out = std::move(out.bytes);
  result.err = std::move(err.bytes);
  result.truncated = out.truncated || err.truncated;
  return result;
}

}  // namespace kelvane
