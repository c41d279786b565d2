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
#include <vector>

#include "core/sync/rclone_arguments.h"
#include "core/system/logger.h"
#include "platform/process_runner.h"

namespace kelvane {

// What a run's log says of the files it could not copy: each error line
// that names a file ("object"), as rclone writes it with --use-json-log.
struct RCloneReport {
  static constexpr std::size_t maxFailures = 1000;
  struct Failure {
    std::string object;  // relative to the run's source and destination
    std::string message;
  };
  std::vector<Failure> failures;  // the first maxFailures
  bool moreFailures = false;      // there were more than those
  // The first error line's message, whether it names a file or not.
  std::string firstError;
  // Error lines that name no file, but for those that only follow from the
  // failures of files ("not deleting files as there were IO errors", the
  // attempt's summary): up to maxFailures of them.
  std::vector<std::string> otherErrors;
  // The last line that is not JSON (rclone's own last word, "Failed to
  // sync: ..."), without its date, cut at 1000 bytes.
  std::string lastPlainLine;
  // Reads one line of standard error.
  void takeLine(std::string_view line);
};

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
  // than copying a small file, so after a chunk the run waits this long (or
  // until rclone exits) for more lines to collect in the pipe.
  static constexpr int batchMilliseconds = 10;

  // `log` is scoped to "RCloneRunner" for the runner's own lines. rclone is
  // started through `processes`.
  RCloneRunner(std::optional<std::string> executablePath, PathPresence isPathPresent,
               const Logger& log,
               LogDirectoryResolver logDirectoryResolver = defaultLogDirectoryResolver,
               std::shared_ptr<StreamingProcessRunner> processes =
                   std::make_shared<SystemStreamingProcessRunner>());

  const std::optional<std::string>& executablePath() const { return executablePath_; }

  // Runs rclone `verb` from `source` to `destination` (passed unchanged) and
  // waits for it and for both of its outputs. Throws SyncError, or
  // CancellationError when `stop` was requested before or during the run
  // (rclone is then asked to terminate, and the run ends when it has).
  // With `report`, the errors the log names are collected there, and the
  // caller judges the failure: it is logged at debug, not as an error.
  // The copy takes its source's modes and owners after it (tree_modes.h);
  // `sameEntriesFrom` names the tree (the snapshot) whose entries give
  // theirs for the same entries of a source that others control, as root;
  // such a copy (a restore's, from a folder of another user's) is made
  // again, at most three times in all, while the source changed as it was
  // read: what she renamed or changed meanwhile (her folder exchanged for
  // root's while rclone read it, and back) would otherwise take its owner
  // and mode from what was at its name when the copy ended. Then it fails.
  // `ownRAMDisk` names the side, if any, that must be, as opened for the
  // copy, a RAM disk the helper made for this user (a save's source, a
  // restore's destination): another mount brought to the path meanwhile is
  // refused (SyncError) before anything is copied from or into it.
  enum class Side { neither, source, destination };
  void runSync(const std::string& source, const std::string& destination,
               const SyncOptions& options, TransferVerb verb, std::stop_token stop = {},
               RCloneReport* report = nullptr, const std::string& sameEntriesFrom = "",
               Side ownRAMDisk = Side::neither) const;

  // Runs "rclone lsf PATH --max-depth 1" with its output discarded and waits;
  // never fails; does nothing without an executable.
  void listTopLevel(const std::string& path) const;

  // The volume's sync container when either path lies below
  // <support>/sync/<container>/, else none.
  static std::optional<std::filesystem::path> defaultLogDirectoryResolver(
      const std::string& source, const std::string& destination);

 private:
  // How many copies a copy that settles (runSync) makes at most.
  static constexpr int kSettlingPasses = 3;
  // One copy of runSync; with `settle`, what the source changed while it
  // was read is removed from the destination again (copyModes'
  // unsettled), and true returned: the copy must be made again.
  bool runOnce(const std::string& source, const std::string& destination,
               const SyncOptions& options, TransferVerb verb, std::stop_token stop,
               RCloneReport* report, const std::string& sameEntriesFrom, Side ownRAMDisk,
               bool settle) const;
  // The SyncError for a run that ended with `status`: Interrupted when the
  // output says the disk went away and the source is gone, else SyncFailed
  // with the cause the log tells (rclone_failure.h).
  // The failure is logged as an error unless `callerJudges` (a run with a
  // report, whose caller decides what the failure means), then at debug.
  [[noreturn]] void throwFailure(int status, std::string stderrData, const std::string& source,
                                 const std::string& destination, const RCloneReport& report,
                                 const std::optional<std::filesystem::path>& errorLog,
                                 bool callerJudges) const;

  std::optional<std::string> executablePath_;
  PathPresence isPathPresent_;
  std::shared_ptr<Logger> log_;
  LogDirectoryResolver logDirectoryResolver_;
  std::shared_ptr<StreamingProcessRunner> processes_;
};

}  // namespace kelvane
