#include "core/workflows/snapshot_fill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <set>

#include "core/sync/sync_error.h"
#include "core/volume/volume.h"
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/tree_change.h"
#include "platform/tree_copy.h"
#include "platform/tree_modes.h"

namespace kelvane {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The kernel stamps ctime from a clock that may lag the system clock by a
// tick: a change stamped that much early must still count.
constexpr auto kClockLag = std::chrono::milliseconds(20);

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

std::optional<struct stat> lstatOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

bool isFileOrLink(const std::optional<struct stat>& status) {
  return status && (S_ISREG(status->st_mode) || S_ISLNK(status->st_mode));
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Whether every file the pass could not copy was changing: named among the
// changed entries, or in a folder whose entries changed (a file removed or
// replaced while the pass ran); and whether rclone said nothing worse. A
// file that fails for another reason too is copied once more when busy
// files are settled, and fails the save then.
bool failuresExplained(const RCloneReport& report, const std::set<std::string>& changed) {
  if (report.failures.empty() || report.moreFailures || !report.otherErrors.empty()) return false;
  for (const auto& failure : report.failures) {
    if (!changed.contains(failure.object) && !changed.contains(parentOf(failure.object))) {
      return false;
    }
  }
  return true;
}

InternetDate wholeSecondsBefore(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

bool sameEntry(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
  if (!a || !b) return !a && !b;
  return a->st_ino == b->st_ino && a->st_size == b->st_size &&
         a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

// Whether the file at `path` below `root` is a SQLite database, by its
// header, read without following any link on the way.
bool isSQLiteDatabase(const FolderBeneath& root, const std::string& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
  try {
    std::optional<FolderBeneath> folder = root;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos;
         start = slash + 1) {
      folder = folder->child(path.substr(start, slash - start));
      if (!folder) return false;
    }
    return folder->head(path.substr(start), sizeof kHeader) ==
           std::string_view(kHeader, sizeof kHeader);
  } catch (const SystemError&) {
    return false;
  }
}

bool isSQLiteDatabase(const fs::path& root, const std::string& path) {
  try {
    return isSQLiteDatabase(FolderBeneath(root), path);
  } catch (const SystemError&) {
    return false;
  }
}

// The files settled together with `path`: a SQLite database and its
// companions, when the base file is one (here or in the last save); else
// the file alone.
std::vector<std::string> groupOf(const std::string& path, const FolderBeneath& ramDisk,
                                 const fs::path& lastSave) {
  const std::string base = busyGroupOf(path);
  if (isSQLiteDatabase(ramDisk, base) || isSQLiteDatabase(lastSave, base)) {
    return busyGroupMembers(base);
  }
  return {path};
}

// The RAM disk is walked through what was opened once, following no link
// (tree_copy.h), since others may change it meanwhile: a folder of root's
// RAM disk that a user may write in, or the way to it.
struct Settling {
  const FolderBeneath& ramDisk;
  const fs::path& spare;
  const fs::path& lastSave;
  // Files the last save itself kept while they changed: not whole, so not
  // a copy to keep again.
  const std::set<std::string>& lastSaveTorn;
  bool compareTimes;           // the volume keeps modification times on its copies
  std::set<std::string> kept;  // settled: the reconciling walk leaves them
  std::vector<BusyFile> busy;

  // One group of busy files, settled together. The last save's copy comes
  // first, when it was whole: it belongs with the rest of that save (a
  // repository's branch file with the objects it names). Else the group is
  // read again until nothing in it changed from the first read's start to
  // the last one's end.
  void group(const std::vector<std::string>& members) {
    bool hadOne = false, tornThere = false;
    for (const std::string& m : members) {
      hadOne = hadOne || isFileOrLink(lstatOf(lastSave / m));
      tornThere = tornThere || lastSaveTorn.contains(m);
    }
    BusyFile::Kept how = BusyFile::Kept::whileChanging;
    if (hadOne && !tornThere) {
      // The whole group as the last save had it, members it lacked removed.
      const FolderBeneath saved(lastSave);
      for (const std::string& m : members) copyOrSkip(saved, m);
      how = BusyFile::Kept::lastSave;
    } else {
      for (int attempt = 0; attempt < SnapshotFill::wholeReadTries; ++attempt) {
        std::vector<std::optional<struct stat>> before;
        for (const std::string& m : members) before.push_back(ramDisk.statusBelow(m));
        bool unchanged = true;
        for (const std::string& m : members) {
          unchanged = copyOrSkip(ramDisk, m) != EntryCopy::changed && unchanged;
        }
        for (std::size_t i = 0; i < members.size() && unchanged; ++i) {
          unchanged = sameEntry(before[i], ramDisk.statusBelow(members[i]));
        }
        if (unchanged) {
          how = BusyFile::Kept::later;
          break;
        }
      }
    }
    for (const std::string& m : members) {
      kept.insert(m);
      if (ramDisk.statusBelow(m)) busy.push_back({m, how});
    }
  }

  // copyEntry into the spare, but a source that turned into a folder
  // meanwhile is left for the next save (counted as changed).
  EntryCopy copyOrSkip(const FolderBeneath& root, const std::string& path) {
    try {
      return copyEntry(root, FolderBeneath(spare), path);
    } catch (const SystemError& error) {
      if (error.code() != EISDIR) throw;
      return EntryCopy::changed;
    }
  }

  // Makes the spare below `prefix` hold what the RAM disk holds, by kind,
  // size and (unless the volume keeps no times) modification time, but for
  // what was settled and what rclone leaves out: a pass that failed made no
  // deletions, and one that ran while a folder was renamed may have missed
  // it whole. The RAM disk is walked by descriptor, following no link,
  // since others may change it meanwhile. What this copies changed after
  // the last pass began, and is named with the busy files.
  void reconcile(const FolderBeneath& ramFolder, const std::string& prefix) {
    std::set<std::string> names;
    std::error_code error;
    const fs::path spareFolder = spare / prefix;
    for (fs::directory_iterator it(spareFolder, error), end; !error && it != end;
         it.increment(error)) {
      names.insert(it->path().filename().string());
    }
    if (error) throw errnoError(error.value(), "opendir", spareFolder.string());
    for (std::string& name : ramFolder.names()) names.insert(std::move(name));
    for (const std::string& name : names) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (kept.contains(path) || isSystemEntry(name)) continue;
      const auto there = ramFolder.status(name);
      const auto inSpare = lstatOf(spare / path);
      if (!there) {
        fs::remove_all(spare / path, error);
        if (error) throw errnoError(error.value(), "remove", (spare / path).string());
      } else if (S_ISDIR(there->st_mode)) {
        const auto child = ramFolder.child(name);
        if (!child) continue;  // no longer a folder: the next save sees it
        if (inSpare && !S_ISDIR(inSpare->st_mode)) {
          fs::remove(spare / path, error);
          if (error) throw errnoError(error.value(), "remove", (spare / path).string());
        }
        // Closed to others until its mode is given.
        if (::mkdir((spare / path).c_str(), 0700) != 0 && errno != EEXIST) {
          throw errnoError(errno, "mkdir", (spare / path).string());
        }
        reconcile(*child, path);
      } else if (S_ISREG(there->st_mode) || S_ISLNK(there->st_mode)) {
        const bool same = inSpare && (inSpare->st_mode & S_IFMT) == (there->st_mode & S_IFMT) &&
                          inSpare->st_size == there->st_size &&
                          (!compareTimes || (inSpare->st_mtim.tv_sec == there->st_mtim.tv_sec &&
                                             inSpare->st_mtim.tv_nsec == there->st_mtim.tv_nsec));
        if (same) continue;
        const EntryCopy copy = copyOrSkip(ramDisk, path);
        if (copy != EntryCopy::absent) {
          busy.push_back({path, copy == EntryCopy::unchanged ? BusyFile::Kept::later
                                                             : BusyFile::Kept::whileChanging});
        }
      }
    }
  }
};

std::vector<BusyFile> settleBusyFiles(const std::vector<std::string>& changed,
                                      const RCloneReport& report, const fs::path& ramDisk,
                                      const fs::path& spare, const fs::path& lastSave,
                                      const std::set<std::string>& lastSaveTorn,
                                      bool compareTimes) {
  const FolderBeneath ramRoot(ramDisk);
  std::set<std::string> files;
  for (const std::string& path : changed) {
    if (isFileOrLink(ramRoot.statusBelow(path))) files.insert(path);
  }
  for (const auto& failure : report.failures) {
    if (isFileOrLink(ramRoot.statusBelow(failure.object))) files.insert(failure.object);
  }
  // The passes gave the spare the RAM disk's modes, which may keep its
  // owner from writing into a folder: opened up while busy files are
  // settled, and given back after.
  const FolderBeneath spareRoot(spare);
  const auto settlingBegan = system_clock::now();
  const OpenedUp opened =
      openUpModes(ramRoot, spareRoot, {isSystemEntry, /*foldersWithoutCounterpart=*/true, false});
  Settling settling{ramRoot, spare, lastSave, lastSaveTorn, compareTimes, {}, {}};
  for (const std::string& file : files) {
    if (settling.kept.contains(file)) continue;
    settling.group(groupOf(file, ramRoot, lastSave));
  }
  settling.reconcile(ramRoot, "");
  putBackModes(spareRoot, opened);
  // What changed since settling began has the mode its copy read, if any.
  ModeCopy lastLook{isSystemEntry, {}, settlingBegan, nullptr};
  lastLook.destinationPrivate = true;  // the spare, in root's container
  // What settling copied took the owner of what it read; in a folder of
  // hers, the entry at its name now may be another (exchanged meanwhile).
  lastLook.leaveWhereOthersRename = true;
  copyModes(ramRoot, spareRoot, lastLook);
  return settling.busy;
}

}  // namespace

std::string busyGroupOf(const std::string& path) {
  for (const char* suffix : kCompanions) {
    if (path.ends_with(suffix) && path.size() > std::string_view(suffix).size()) {
      return path.substr(0, path.size() - std::string_view(suffix).size());
    }
  }
  return path;
}

std::vector<std::string> busyGroupMembers(const std::string& group) {
  std::vector<std::string> members = {group};
  for (const char* suffix : kCompanions) members.push_back(group + suffix);
  return members;
}

FillOutcome SnapshotFill::run(const fs::path& ramDisk, const fs::path& spare,
                              const fs::path& lastSave, const std::set<std::string>& lastSaveTorn,
                              SyncOptions options, bool frozen, std::stop_token stop) const {
  const std::string source = withTrailingSlash(ramDisk.string());
  const std::string destination = withTrailingSlash(spare.string());
  options.singleAttempt = true;
  std::vector<std::string> changed;
  RCloneReport report;
  system_clock::time_point began;
  for (int pass = 1; pass <= maxPasses; ++pass) {
    began = system_clock::now() - kClockLag;
    report = RCloneReport{};
    std::exception_ptr failure;
    try {
      rclone.runSync(source, destination, options, RCloneRunner::TransferVerb::sync, stop, &report,
                     "", fromOwnRAMDisk ? RCloneRunner::Side::source : RCloneRunner::Side::neither);
    } catch (const SyncError&) {
      failure = std::current_exception();
    }
    if (frozen) {
      if (failure) std::rethrow_exception(failure);
      return {wholeSecondsBefore(began), {}};
    }
    const auto seen = changedEntriesSince(ramDisk, began);
    if (!seen) {
      if (failure) std::rethrow_exception(failure);
      throw SyncError(SyncError::SyncFailed{
          "the RAM disk at " + ramDisk.string() + " could not be examined for changes",
          std::nullopt, std::nullopt});
    }
    const std::set<std::string> changedSet(seen->begin(), seen->end());
    if (failure && !failuresExplained(report, changedSet)) {
      std::rethrow_exception(failure);
    }
    if (!failure && seen->empty()) return {wholeSecondsBefore(began), {}};
    changed = *seen;
    // As root, what changed in a folder someone else may rename in is
    // copied again in whole: she may have exchanged it with root's entry as
    // the copy read it and back before this pass, leaving root's bytes
    // under her name with the very size and time of hers.
    if (::geteuid() == 0) {
      try {
        removeWhereOthersRename(FolderBeneath(ramDisk), FolderBeneath(spare), changed);
      } catch (const SystemError& e) {
        throw SyncError(SyncError::SyncFailed{
            "the copy of " + ramDisk.string() + " could not be made again: " + e.description(),
            std::nullopt, std::nullopt});
      }
    }
    // The first pass compared every file as the volume asks; a later one
    // needs only find what changed since, which moves the change times.
    options.useChecksum = false;
  }
  return {wholeSecondsBefore(began),
          settleBusyFiles(changed, report, ramDisk, spare, lastSave, lastSaveTorn,
                          options.updateModtimeOnDestination)};
}

}  // namespace kelvane
