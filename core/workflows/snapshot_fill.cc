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
#include "platform/path_text.h"
#include "platform/system_error.h"
#include "platform/tree_change.h"
#include "platform/tree_copy.h"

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

// Whether a file is a SQLite database, by its header.
bool isSQLiteDatabase(const fs::path& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
  char head[sizeof kHeader] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0;
}

// The files settled together with `path`: a SQLite database and its
// companions, when the base file is one (here or in the last save); else
// the file alone.
std::vector<std::string> groupOf(const std::string& path, const fs::path& ramDisk,
                                 const fs::path& lastSave) {
  const std::string base = busyGroupOf(path);
  if (isSQLiteDatabase(ramDisk / base) || isSQLiteDatabase(lastSave / base)) {
    return busyGroupMembers(base);
  }
  return {path};
}

struct Settling {
  const fs::path& ramDisk;
  const fs::path& spare;
  const fs::path& lastSave;
  // Files the last save itself kept while they changed: not whole, so not
  // a copy to keep again.
  const std::set<std::string>& lastSaveTorn;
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
      for (const std::string& m : members) copyEntry(lastSave, spare, m);
      how = BusyFile::Kept::lastSave;
    } else {
      for (int attempt = 0; attempt < SnapshotFill::wholeReadTries; ++attempt) {
        std::vector<std::optional<struct stat>> before;
        for (const std::string& m : members) before.push_back(lstatOf(ramDisk / m));
        bool unchanged = true;
        for (const std::string& m : members) {
          unchanged = copyEntry(ramDisk, spare, m) != EntryCopy::changed && unchanged;
        }
        for (std::size_t i = 0; i < members.size() && unchanged; ++i) {
          unchanged = sameEntry(before[i], lstatOf(ramDisk / members[i]));
        }
        if (unchanged) {
          how = BusyFile::Kept::later;
          break;
        }
      }
    }
    for (const std::string& m : members) {
      kept.insert(m);
      if (lstatOf(ramDisk / m)) busy.push_back({m, how});
    }
  }

  // Makes the spare below `prefix` hold what the RAM disk holds, by kind,
  // size and modification time, but for what was settled: a pass that
  // failed made no deletions, and one that ran while a folder was renamed
  // may have missed it whole. What this copies changed after the last pass
  // began, and is named with the busy files.
  void reconcile(const std::string& prefix) {
    const fs::path ramFolder = ramDisk / prefix, spareFolder = spare / prefix;
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(spareFolder, error), end; !error && it != end;
         it.increment(error)) {
      names.insert(it->path().filename().string());
    }
    if (error) throw errnoError(error.value(), "opendir", spareFolder.string());
    for (fs::directory_iterator it(ramFolder, error), end; !error && it != end;
         it.increment(error)) {
      names.insert(it->path().filename().string());
    }
    if (error) throw errnoError(error.value(), "opendir", ramFolder.string());
    for (const std::string& name : names) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (kept.contains(path)) continue;
      struct stat there {};
      const bool inRAM = ::lstat((ramDisk / path).c_str(), &there) == 0;
      if (!inRAM && errno != ENOENT && errno != ENOTDIR) {
        throw errnoError(errno, "lstat", (ramDisk / path).string());
      }
      const auto inSpare = lstatOf(spare / path);
      if (!inRAM) {
        fs::remove_all(spare / path, error);
        if (error) throw errnoError(error.value(), "remove", (spare / path).string());
      } else if (S_ISDIR(there.st_mode)) {
        if (inSpare && !S_ISDIR(inSpare->st_mode)) fs::remove(spare / path, error);
        fs::create_directory(spare / path, error);
        if (error) throw errnoError(error.value(), "mkdir", (spare / path).string());
        reconcile(path);
      } else if (S_ISREG(there.st_mode) || S_ISLNK(there.st_mode)) {
        const bool same = inSpare && (inSpare->st_mode & S_IFMT) == (there.st_mode & S_IFMT) &&
                          inSpare->st_size == there.st_size &&
                          inSpare->st_mtim.tv_sec == there.st_mtim.tv_sec &&
                          inSpare->st_mtim.tv_nsec == there.st_mtim.tv_nsec;
        if (!same) {
          const EntryCopy copy = copyEntry(ramDisk, spare, path);
          if (copy != EntryCopy::absent) {
            busy.push_back({path, copy == EntryCopy::unchanged ? BusyFile::Kept::later
                                                                : BusyFile::Kept::whileChanging});
          }
        }
      }
    }
  }
};

std::vector<BusyFile> settleBusyFiles(const std::vector<std::string>& changed,
                                      const RCloneReport& report, const fs::path& ramDisk,
                                      const fs::path& spare, const fs::path& lastSave,
                                      const std::set<std::string>& lastSaveTorn) {
  std::set<std::string> files;
  for (const std::string& path : changed) {
    if (isFileOrLink(lstatOf(ramDisk / path))) files.insert(path);
  }
  for (const auto& failure : report.failures) {
    if (isFileOrLink(lstatOf(ramDisk / failure.object))) files.insert(failure.object);
  }
  Settling settling{ramDisk, spare, lastSave, lastSaveTorn, {}, {}};
  for (const std::string& file : files) {
    if (settling.kept.contains(file)) continue;
    settling.group(groupOf(file, ramDisk, lastSave));
  }
  settling.reconcile("");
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
      rclone.runSync(source, destination, options, RCloneRunner::TransferVerb::sync, stop,
                     &report);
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
    // The first pass compared every file as the volume asks; a later one
    // needs only find what changed since, which moves the change times.
    options.useChecksum = false;
  }
  return {wholeSecondsBefore(began),
          settleBusyFiles(changed, report, ramDisk, spare, lastSave, lastSaveTorn)};
}

}  // namespace kelvane
