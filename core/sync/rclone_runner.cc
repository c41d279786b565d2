#include "core/sync/rclone_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "core/sync/rclone_failure.h"
#include "core/sync/rclone_progress.h"
#include "core/sync/rclone_stderr_classifier.h"
#include "core/sync/rclone_stderr_record.h"
#include "core/sync/sync_error.h"
#include "core/system/cancellation.h"
#include "core/volume/sync_container_layout.h"
#include "core/volume/volume.h"
#include "platform/bounded_log_file.h"
#include "platform/folder_views.h"
#include "platform/mount_identity.h"
#include "platform/mount_system.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/tree_modes.h"
#include "platform/unicode.h"
#include "platform/user_folders.h"
#include "protocol/platform_texts.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Climbs from the path towards "/" until the parent is the sync root, and gives the child just
// below it. With the root /s/sync, /s/sync/A/b/c climbs to /s/sync/A/b and then /s/sync/A, which
// is returned. The root itself gives none, as its own parent is already above it.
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
                           const Logger& log, LogDirectoryResolver logDirectoryResolver,
                           std::shared_ptr<StreamingProcessRunner> processes)
    : executablePath_(std::move(executablePath)),
      isPathPresent_(std::move(isPathPresent)),
      log_(log.scoped("RCloneRunner")),
      logDirectoryResolver_(std::move(logDirectoryResolver)),
      processes_(std::move(processes)) {}

std::optional<fs::path> RCloneRunner::defaultLogDirectoryResolver(const std::string& source,
                                                                  const std::string& destination) {
  // Standardized like the paths it is compared with, because containerOf compares plain strings.
  // The source is tried first, so when both paths lie in containers the logs go to the source's.
  const std::string root = standardizedPath(SyncContainerLayout::syncRootPath().string());
  if (auto container = containerOf(source, root)) return container;
  return containerOf(destination, root);
}

namespace {

std::vector<std::string> argumentsFor(RCloneRunner::TransferVerb verb, const std::string& source,
                                      const std::string& destination, const SyncOptions& options) {
  switch (verb) {
    case RCloneRunner::TransferVerb::sync:
      return RCloneArguments::syncArguments(source, destination, options);
    case RCloneRunner::TransferVerb::copy:
      return RCloneArguments::copyArguments(source, destination, options);
    // Leaves the switch for the return below it, so a verb added without a case would also run as
    // copyIgnoreExisting.
    case RCloneRunner::TransferVerb::copyIgnoreExisting:
      break;
  }
  return RCloneArguments::copyIgnoreExistingArguments(source, destination, options);
}

// The folder at `path` (a final "/" or not), or none when nothing is there.
std::optional<FolderBeneath> folderAt(const std::string& path) {
  try {
    return FolderBeneath(normalizedPath(path));
  } catch (const SystemError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw;
  }
}

// The paths of all that is below `folder`, relative to it.
void pathsBelow(const FolderBeneath& folder, const std::string& prefix,
                std::set<std::string>& paths) {
  for (const std::string& name : folder.names()) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    paths.insert(path);
    if (auto child = folder.child(name)) pathsBelow(*child, path, paths);
  }
}

// Ends the copy unless both folders are there and belong to this process's
// user: `from` at `source`, and `to` at `destination`, which is made now
// when missing, hers, so that nobody else's can be made there first. A
// side that is not there, or not reached without a link, ends it too: the
// copy goes only between the folders opened here.
void requireCallersFolders(const std::string& source, const std::optional<FolderBeneath>& from,
                           const std::string& destination, std::optional<FolderBeneath>& to) {
  const auto refuse = [](const std::string& why) {
    throw SyncError(
        SyncError::SyncFailed{why + "; nothing was copied", std::nullopt, std::nullopt});
  };
  if (!from) refuse(normalizedPath(source) + " is not there");
  if (!to) {
    std::error_code error;
    fs::create_directories(normalizedPath(destination), error);
    try {
      to = folderAt(destination);
    } catch (const SystemError& e) {
      refuse(normalizedPath(destination) + ": " + e.description());
    }
    if (!to) refuse(normalizedPath(destination) + " could not be made");
  }
  const std::pair<const std::optional<FolderBeneath>*, const std::string*> sides[] = {
      {&from, &source}, {&to, &destination}};
  for (const auto& [side, path] : sides) {
    struct stat status {};
    if (::fstat((*side)->fd(), &status) != 0) refuse(normalizedPath(*path) + " cannot be examined");
    if (status.st_uid == ::geteuid()) continue;
    const std::optional<std::string> name = userfolders::userNameOf(status.st_uid);
    refuse(normalizedPath(*path) + " belongs to " + (name ? "user " + *name + " " : std::string()) +
           "(uid " + std::to_string(status.st_uid) + "), not to you");
  }
}

SyncError modesFailure(const SystemError& e) {
  const std::string where = e.path().empty() ? "" : e.path() + ": ";
  return SyncError(SyncError::SyncFailed{
      "the copy's modes could not be set: " + where + e.description(), std::nullopt, std::nullopt});
}

}  // namespace

void RCloneReport::takeLine(std::string_view line) {
  if (!line.empty() && line.front() != '{') {
    // "2025/03/01 17:04:05 Failed to sync: ..."
    if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
      line.remove_prefix(20);
    }
    lastPlainLine = std::string(line.substr(0, 1000));
    return;
  }
  // Most lines are statistics or per-file information: only error lines
  // are parsed.
  if (line.find("\"level\":\"error\"") == std::string_view::npos) return;
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.value("level", "") != "error") return;
  const std::string message = j.value("msg", "");
  if (firstError.empty()) firstError = message;
  // A file system ("*local.Fs") is the whole destination, not a file.
  const std::string type = j.value("objectType", "");
  if (!j.contains("object") || !j["object"].is_string() || type.ends_with(".Fs")) {
    const bool followsFromFiles =
        message.starts_with("not deleting ") || message.starts_with("Attempt ");
    if (!followsFromFiles && otherErrors.size() < maxFailures) otherErrors.push_back(message);
    return;
  }
  if (failures.size() >= maxFailures) {
    moreFailures = true;
    return;
  }
  failures.push_back({j["object"].get<std::string>(), message});
}

void RCloneRunner::runSync(const std::string& source, const std::string& destination,
                           const SyncOptions& options, TransferVerb verb, std::stop_token stop,
                           RCloneReport* report, const std::string& sameEntriesFrom,
                           Side ownRAMDisk) const {
  // Root's copy from a tree in which others may control a folder, at its
  // top or anywhere in it (a folder of hers in root's own).
  const bool settle = ::geteuid() == 0 && !sameEntriesFrom.empty();
  for (int pass = 1;; ++pass) {
    if (!runOnce(source, destination, options, verb, stop, report, sameEntriesFrom, ownRAMDisk,
                 settle)) {
      return;
    }
    if (pass == kSettlingPasses) {
      throw SyncError(SyncError::SyncFailed{source + " kept changing while it was copied, " +
                                                std::to_string(pass) +
                                                " times; what changed was not kept",
                                            std::nullopt, std::nullopt});
    }
  }
}

bool RCloneRunner::runOnce(const std::string& source, const std::string& destination,
                           const SyncOptions& options, TransferVerb verb, std::stop_token stop,
                           RCloneReport* report, const std::string& sameEntriesFrom,
                           Side ownRAMDisk, bool settle) const {
  if (!executablePath_) {
    throw SyncError(SyncError::SyncFailed{PlatformTexts::rcloneNotInBundle().onLinux, std::nullopt,
                                          std::nullopt});
  }
  // Root's copy goes by what is open now wherever someone else may change
  // the folders on the way or the folder itself (a folder of another
  // user's that root's volume covers): no link there leads it elsewhere.
  // The trees the copy goes between, open from before it starts until their
  // modes are given: the modes come from, and go to, what rclone was given.
  std::optional<FolderBeneath> from, to;
  try {
    from = folderAt(source);
    if (from) to = folderAt(destination);
  } catch (const SystemError& e) {
    throw modesFailure(e);
  }
  if (ownRAMDisk != Side::neither) {
    const std::optional<FolderBeneath>& side = ownRAMDisk == Side::source ? from : to;
    if (!side || !isWholeMountOf(side->fd(), "tmpfs", kHelperMountSource, ::geteuid())) {
      throw SyncError(SyncError::SyncFailed{
          "what is mounted at " + (ownRAMDisk == Side::source ? source : destination) +
              " is not the RAM disk the helper mounted for this user; nothing was copied",
          std::nullopt, std::nullopt});
    }
  }
  // A user copies only between folders of her own: a folder of someone
  // else's at the path (made where hers was, in a shared folder) could
  // take in what she saves, or give her what she did not.
  if (::geteuid() != 0) {
    requireCallersFolders(source, from, destination, to);
  }
  // Where someone else may change the way to a folder (a folder others may
  // rename in), the copy is given what was opened, not its path.
  std::optional<FolderViews> views;
  try {
    // Of the very folders opened above, not of what the paths lead to now.
    views.emplace(std::vector<std::string>{source, destination},
                  logDirectoryResolver_(source, destination),
                  std::vector<int>{from ? from->fd() : -1, to ? to->fd() : -1});
  } catch (const SystemError& e) {
    throw SyncError(SyncError::SyncFailed{e.description(), std::nullopt, std::nullopt});
  }
  for (std::size_t i = 0; views && i < 2; ++i) {
    const std::optional<FolderBeneath>& side = i == 0 ? from : to;
    if (side && !views->shows(i, side->fd())) {
      throw SyncError(SyncError::SyncFailed{
          (i == 0 ? source : destination) + " was replaced by another folder as the copy began",
          std::nullopt, std::nullopt});
    }
  }
  const auto arguments = views ? argumentsFor(verb, views->paths()[0], views->paths()[1], options)
                               : argumentsFor(verb, source, destination, options);
  if (stop.stop_requested()) throw CancellationError();

  // What rclone writes has its umask (077: nobody else may read what it
  // makes while it copies) and the runner's owner: once it ends, the copy
  // gets its source's modes (tree_modes.h). Before, what the last copy
  // made read-only for its owner is opened up where this one writes. A
  // copy that adds only missing files leaves what was there as it was.
  std::set<std::string> before;
  ModeCopy modes{isSystemEntry, {}, std::nullopt, nullptr};
  modes.replaceInDoubt = true;
  // Into the volume's own container (its snapshot): nobody but its owner
  // reaches that.
  if (const auto container = logDirectoryResolver_(source, destination)) {
    const std::string inside = withTrailingSlash(normalizedPath(container->string()));
    modes.destinationPrivate = withTrailingSlash(normalizedPath(destination)).starts_with(inside);
  }
  std::vector<std::string> unsettled, unclaimed;
  if (settle) {
    modes.unsettled = &unsettled;
    modes.unclaimed = &unclaimed;
  }
  OpenedUp opened;
  // Root's copy from a folder others control: what the last save left
  // there closed takes its mode and owner from the snapshot.
  std::optional<FolderBeneath> reference;
  try {
    if (::geteuid() == 0 && !sameEntriesFrom.empty()) {
      reference = folderAt(sameEntriesFrom);
      if (reference) modes.sameEntriesFrom = &*reference;
    }
    if (to) {
      opened = openUpModes(
          *from, *to,
          {isSystemEntry, verb == TransferVerb::sync, verb != TransferVerb::copyIgnoreExisting});
      if (verb == TransferVerb::copyIgnoreExisting) {
        pathsBelow(*to, "", before);
        modes.keep = [&before](const std::string& path) { return before.contains(path); };
      }
    }
  } catch (const SystemError& e) {
    throw modesFailure(e);
  }

  // Standard error feeds the record, its log and the progress; standard
  // output only its log.
  std::optional<BoundedLogFile> outLog, errLog;
  if (auto folder = logDirectoryResolver_(source, destination)) {
    outLog.emplace(*folder / logFileName, maxLogBytes);
    errLog.emplace(*folder / errorLogFileName, maxLogBytes);
  }
  RCloneStderrRecord record;
  RCloneReport ownReport;
  RCloneReport& errors = report ? *report : ownReport;
  const RCloneProgressSink sink = RCloneProgressSink::current();
  // rclone names the views' paths; the user knows the folders by theirs
  // (as rclone's JSON log writes them).
  std::vector<std::pair<std::string, std::string>> renames;
  if (views) {
    const std::string originals[] = {source, destination};
    for (std::size_t i = 0; i < 2; ++i) {
      std::string view = views->paths()[i], original = originals[i];
      if (view == original) continue;
      while (view.ends_with('/')) view.pop_back();
      while (original.size() > 1 && original.ends_with('/')) original.pop_back();
      const std::string quoted = nlohmann::json(original).dump();
      renames.emplace_back(view, quoted.substr(1, quoted.size() - 2));
    }
  }
  const auto named = [&](std::string line) {
    for (const auto& [view, original] : renames) {
      for (std::size_t at = 0; (at = line.find(view, at)) != std::string::npos;
           at += original.size()) {
        line.replace(at, view.size(), original);
      }
    }
    return line;
  };
  // The log keeps what went wrong and what rclone said besides, not the
  // statistics it writes every half second (the progress line shows them).
  const auto takeLine = [&](const std::string& line, bool ended) {
    record.append(ended ? line + "\n" : line);
    errors.takeLine(line);
    const bool statistics = RCloneStatisticsParser::parseLine(line, sink);
    if (errLog && !statistics) errLog->append(ended ? line + "\n" : line);
  };
  std::string lines;
  OutputHandlers handlers;
  if (outLog) handlers.out = [&](std::string_view chunk) { outLog->append(chunk); };
  handlers.err = [&](std::string_view chunk) {
    lines.append(chunk);
    std::size_t start = 0;
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
      takeLine(named(lines.substr(start, end - start)), true);
    }
    lines.erase(0, start);
  };

  SpawnOptions spawnOptions;
  // A copy must never go on for a kelvane that was killed, while another
  // one works on the same folders.
  spawnOptions.dieWithParent = true;
  spawnOptions.readPause = std::chrono::milliseconds(batchMilliseconds);
  spawnOptions.umask = 077;
  if (views) spawnOptions.views = views->views();
  SpawnResult run;
  sink.onStart(source, destination);
  {
    // The end is told however the run ends, also by an exception.
    struct EndOfRun {
      const RCloneProgressSink& sink;
      ~EndOfRun() { sink.onEnd(); }
    } end{sink};
    try {
      // rclone reads nothing before it starts: a change stamped earlier
      // (by a clock that may lag a tick) came before its reads.
      modes.unchangedSince = std::chrono::system_clock::now();
      std::string command = *executablePath_;
      for (const std::string& a : arguments) command += " " + a;
      log_->debug("running " + command +
                  (views && !views->views().empty() ? " (in a namespace of its own)" : "") +
                  (errLog ? "; its log: " + errLog->path().string() : std::string()));
      const auto started = std::chrono::steady_clock::now();
      run = processes_->run(*executablePath_, arguments, spawnOptions, handlers, stop);
      log_->debug(std::string("rclone ") +
                  (run.signaled ? "was killed by signal " : "ended with status ") +
                  std::to_string(run.status) + " after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count()) +
                  " ms");
    } catch (const SystemError& e) {
      if (e.code() == ESTALE && e.operation() == "launch") {
        throw SyncError(SyncError::SyncFailed{
            source + " or " + destination + " was replaced by another folder as the copy began",
            std::nullopt, std::nullopt});
      }
      throw SyncError(SyncError::SyncFailed{e.description(), std::nullopt, std::nullopt});
    }
    if (!lines.empty()) takeLine(named(lines), false);
  }
  if (run.stopped) throw CancellationError();
  // Also after a failed run: what it did copy keeps its source's modes.
  std::optional<SyncError> modesNotSet;
  try {
    // A destination the copy made (none was there before) is opened now.
    if (from && !to) to = folderAt(destination);
    if (to) {
      putBackModes(*to, opened);
      copyModes(*from, *to, modes);
      if (!unsettled.empty()) removeUnsettled(*to, unsettled, modes.keep);
      if (!unclaimed.empty()) removeUnclaimed(*to, unclaimed, modes.keep);
    }
  } catch (const SystemError& e) {
    modesNotSet = modesFailure(e);
  }
  if (run.signaled) {
    // Killed by someone else (the out-of-memory killer, a kill -9): its
    // status says nothing of why.
    throw SyncError(SyncError::SyncFailed{
        "rclone was killed (signal " + std::to_string(run.status) + ") before it finished" +
            (errLog ? "; rclone's output is in " + errLog->path().string() : std::string()),
        std::nullopt, record.text()});
  }
  if (run.status != 0) {
    throwFailure(run.status, record.text(), source, destination, errors,
                 errLog ? std::optional(errLog->path()) : std::nullopt, report != nullptr);
  }
  if (modesNotSet) throw *modesNotSet;
  return !unsettled.empty();
}

void RCloneRunner::throwFailure(int status, std::string stderrData, const std::string& source,
                                const std::string& destination, const RCloneReport& report,
                                const std::optional<fs::path>& errorLog, bool callerJudges) const {
  const std::string probePath = normalizedPath(source);
  const std::string stderrText =
      unicode::isValidUtf8(stderrData) ? unicode::trimWhitespaceAndNewlines(stderrData) : "";
  log_->log(callerJudges ? LogSeverity::debug : LogSeverity::error,
            "rclone sync failed (exit " + std::to_string(status) + ")", LogPrivacy::private_,
            LogMetadata{{"exitCode", std::int64_t{status}}});
  if (RCloneStderrClassifier::classify(stderrText) ==
          RCloneStderrClassifier::Outcome::looksLikeEjection &&
      !isPathPresent_(probePath)) {
    throw SyncError(SyncError::Interrupted{std::move(stderrData)});
  }
  throw SyncError(
      SyncError::SyncFailed{rcloneFailureReason(status, report, source, destination, errorLog),
                            status, std::move(stderrData)});
}

void RCloneRunner::listTopLevel(const std::string& path) const {
  if (!executablePath_) return;
  try {
    SpawnOptions options;
    options.dieWithParent = true;
    // The exit status is ignored, and the default stop token can never ask for a stop, so the
    // caller waits until rclone ends.
    processes_->run(*executablePath_, RCloneArguments::listArguments(path), options, {}, {});
  } catch (const SystemError&) {
  }
}

}  // namespace kelvane
