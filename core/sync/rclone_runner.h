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
  static constexpr std::size_t readChunkSize = 4096;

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

  // Appends `chunk` to a log file, emptying it first when it has grown past
  // maxLogBytes. Every failure is ignored.
  static void appendToLog(const std::filesystem::path& file, std::string_view chunk);

 private:
  std::optional<std::string> executablePath_;
  PathPresence isPathPresent_;
  std::shared_ptr<Logger> log_;
  LogDirectoryResolver logDirectoryResolver_;
};

}  // namespace kelvane
