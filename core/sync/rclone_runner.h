// Runs rclone for one transfer: streams both outputs while it runs, keeps
// bounded log files in the volume's sync container, forwards progress,
// stops on request, and turns the exit into success or a SyncError.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/sync/rclone_arguments.h"
#include "core/system/logger.h"
#include "platform/unique_fd.h"

namespace kelvane {

class RCloneRunner {
 public:
  enum class TransferVerb {
    sync,                // the destination becomes identical to the source
    copy,                // differing and missing files are copied; nothing is deleted
    copyIgnoreExisting,  // only files missing from the destination are copied
  };
  // Whether a path exists now; tells an interrupted sync from a failed one.
  using PathPresence = std::function<bool(const std::string& path)>;
  // The folder for a run's log files, or none.
  using LogDirectoryResolver = std::function<std::optional<std::filesystem::path>(
      const std::string& source, const std::string& destination)>;

  static constexpr std::string_view logFileName = "rclone.log";             // standard output
  static constexpr std::string_view errorLogFileName = "rclone-error.log";  // standard error
  static constexpr std::size_t maxLogBytes = 1048576;
  // rclone writes a line for every file. Waking for each line costs more
  // than copying a small file, so a reader that got a chunk waits this long
  // (or until rclone exits) for more lines to collect in the pipe, and then
  // takes up to a pipe's worth at once.
  static constexpr std::size_t readChunkSize = 65536;
  static constexpr int batchMilliseconds = 10;

  // `log` is scoped to "RCloneRunner" for the runner's own lines.
  RCloneRunner(std::optional<std::string> executablePath, PathPresence isPathPresent,
               const Logger& log,
               LogDirectoryResolver logDirectoryResolver = defaultLogDirectoryResolver);

  const std::optional<std::string>& executablePath() const { return executablePath_; }

  // Runs rclone `verb` from `source` to `destination` (passed unchanged) and
  // waits for it and for both of its outputs. Throws SyncError, or
  // CancellationError when `stop` was requested before or during the run
  // (rclone is then asked to terminate, and the run ends when it has).
  void runSync(const std::string& source, const std::string& destination,
               const SyncOptions& options, TransferVerb verb, std::stop_token stop = {}) const;

  // Runs "rclone lsf PATH --max-depth 1" with its output discarded and waits;
  // never fails; does nothing without an executable.
  void listTopLevel(const std::string& path) const;

  // The volume's sync container when either path lies below
  // <support>/sync/<container>/, else none.
  static std::optional<std::filesystem::path> defaultLogDirectoryResolver(
      const std::string& source, const std::string& destination);

  // One run's log file, opened at the first chunk and kept open for the
  // run. A chunk is appended after emptying the file when it has grown past
  // maxLogBytes. Every failure is ignored.
  class LogFile {
   public:
    explicit LogFile(std::filesystem::path path) : path_(std::move(path)) {}
    void append(std::string_view chunk);

   private:
    std::filesystem::path path_;
    UniqueFd fd_;
    bool opened_ = false;
    std::size_t size_ = 0;
  };

 private:
  std::optional<std::string> executablePath_;
  PathPresence isPathPresent_;
  std::shared_ptr<Logger> log_;
  LogDirectoryResolver logDirectoryResolver_;
};

}  // namespace kelvane
