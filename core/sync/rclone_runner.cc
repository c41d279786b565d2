#include "core/sync/rclone_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/sync/rclone_progress.h"
#include "core/sync/rclone_stderr_classifier.h"
#include "core/sync/sync_error.h"
#include "core/system/cancellation.h"
#include "core/system/path_text.h"
#include "core/volume/sync_container_layout.h"
#include "platform/spawn.h"
#include "platform/system_error.h"
#include "platform/unicode.h"
#include "platform/unique_fd.h"
#include "protocol/normalized_path.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Everything rclone writes to standard error in one run.
class StderrAccumulator {
 public:
  void append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    data_.append(bytes);
  }
  std::string copy() {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  std::mutex mutex_;
  std::string data_;
};

// Becomes readable once rclone has exited. From then on the readers take
// what is already in their pipes and stop, so that a process rclone left
// behind holding a pipe cannot keep the run open.
class ExitSignal {
 public:
  ExitSignal() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw errnoError(errno, "pipe");
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
  }
  void raise() { write_.reset(); }  // end of file on the read side
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_, write_;
};

// Reads `fd` in chunks until end of file (or an error), or until rclone
// has exited and the pipe holds nothing more, handing each chunk on.
template <class OnChunk>
void readChunks(int fd, const ExitSignal& exited, OnChunk onChunk) {
  char buffer[RCloneRunner::readChunkSize];
  bool draining = false;
  for (;;) {
    if (!draining) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {exited.fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) {
        draining = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of file, an error, or (draining) nothing left
    onChunk(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!draining) {
      pollfd end = {exited.fd(), POLLIN, 0};
      ::poll(&end, 1, RCloneRunner::batchMilliseconds);
    }
  }
}

std::optional<fs::path> containerOf(const std::string& path, const std::string& syncRoot) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string current = standardizedPath(path);
  while (current != "/") {
    std::string parent = parentPath(current);
    if (parent == syncRoot) return fs::path(current);
    current = std::move(parent);
  }
  return std::nullopt;
}

}  // namespace

RCloneRunner::RCloneRunner(std::optional<std::string> executablePath, PathPresence isPathPresent,
                           const Logger& log, LogDirectoryResolver logDirectoryResolver)
    : executablePath_(std::move(executablePath)),
      isPathPresent_(std::move(isPathPresent)),
      log_(log.scoped("RCloneRunner")),
      logDirectoryResolver_(std::move(logDirectoryResolver)) {}

std::optional<fs::path> RCloneRunner::defaultLogDirectoryResolver(const std::string& source,
                                                                  const std::string& destination) {
  const std::string root = standardizedPath(SyncContainerLayout::syncRootURL().string());
  if (auto container = containerOf(source, root)) return container;
  return containerOf(destination, root);
}

void RCloneRunner::LogFile::append(std::string_view chunk) {
  if (!opened_) {
    opened_ = true;
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    struct stat info {};
    if (fd_ && ::fstat(fd_.get(), &info) == 0) size_ = static_cast<std::size_t>(info.st_size);
  }
  if (!fd_) return;
  if (size_ > maxLogBytes) {
    if (::ftruncate(fd_.get(), 0) != 0) return;
    size_ = 0;
  }
  const ssize_t written = ::write(fd_.get(), chunk.data(), chunk.size());
  if (written > 0) size_ += static_cast<std::size_t>(written);
}

void RCloneRunner::runSync(const std::string& source, const std::string& destination,
                           const SyncOptions& options, TransferVerb verb,
                           std::stop_token stop) const {
  if (!executablePath_) {
    throw SyncError(SyncError::SyncFailed{
        "rclone binary not found in app bundle. Reinstall the app.", std::nullopt, std::nullopt});
  }
  const std::string probePath = normalizedPath(source);
  std::atomic<bool> flag{false};  // cancelled, finished, or never started
  StderrAccumulator accumulated;
  const RCloneProgressSink sink = RCloneProgressSink::current();

  std::optional<LogFile> outLog, errLog;
  if (auto folder = logDirectoryResolver_(source, destination)) {
    outLog.emplace(*folder / logFileName);
    errLog.emplace(*folder / errorLogFileName);
  }
  const auto arguments =
      verb == TransferVerb::sync ? RCloneArguments::syncArguments(source, destination, options)
      : verb == TransferVerb::copy
          ? RCloneArguments::copyArguments(source, destination, options)
          : RCloneArguments::copyIgnoreExistingArguments(source, destination, options);

  if (stop.stop_requested()) {
    flag = true;
    throw CancellationError();
  }
  StreamingChild child;
  try {
    child = spawnStreaming(*executablePath_, arguments, /*pipeStdout=*/outLog.has_value());
  } catch (const SystemError& e) {
    flag = true;
    throw SyncError(SyncError::SyncFailed{e.description(), std::nullopt, std::nullopt});
  }

  ExitSignal exited;
  std::thread outputReader;
  if (child.out) {
    outputReader = std::thread([&] {
      readChunks(child.out.get(), exited, [&](std::string_view chunk) { outLog->append(chunk); });
    });
  }
  std::thread errorReader([&] {
    std::string lines;
    readChunks(child.err.get(), exited, [&](std::string_view chunk) {
      accumulated.append(chunk);
      if (errLog) errLog->append(chunk);
      lines.append(chunk);
      RCloneStatisticsParser::consumeLines(lines, sink);
    });
    if (!lines.empty()) RCloneStatisticsParser::parseLine(lines, sink);
  });

  int status = 0;
  {
    // A stop request while rclone runs asks it to terminate; the pidfd keeps
    // a late request from reaching another process.
    std::stop_callback onStop(stop, [&] {
      flag = true;
      requestTermination(child);
    });
    status = waitForChild(child.pid).first;
  }
  const bool wasCancelled = flag.exchange(true);
  exited.raise();
  if (outputReader.joinable()) outputReader.join();
  errorReader.join();

  if (wasCancelled) throw CancellationError();
  if (status == 0) return;

  std::string stderrData = accumulated.copy();
  const std::string stderrText =
      unicode::isValidUtf8(stderrData) ? unicode::trimWhitespaceAndNewlines(stderrData) : "";
  log_->error("rclone sync failed (exit " + std::to_string(status) + ")", LogPrivacy::private_,
              LogMetadata{{"exitCode", std::int64_t{status}}});
  if (RCloneStderrClassifier::classify(stderrText) ==
          RCloneStderrClassifier::Outcome::looksLikeEjection &&
      !isPathPresent_(probePath)) {
    throw SyncError(SyncError::Interrupted{std::move(stderrData)});
  }
  throw SyncError(
      SyncError::SyncFailed{"exit code " + std::to_string(status), status, std::move(stderrData)});
}

void RCloneRunner::listTopLevel(const std::string& path) const {
  if (!executablePath_) return;
  try {
    StreamingChild child = spawnStreaming(*executablePath_, RCloneArguments::listArguments(path),
                                          /*pipeStdout=*/false, /*pipeStderr=*/false);
    waitForChild(child.pid);
  } catch (const SystemError&) {
  }
}

}  // namespace kelvane
