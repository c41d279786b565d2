#include "core/workflows/snapshot_fill.h"

#include <sys/stat.h>

#include <chrono>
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
// replaced while the pass ran). A file that fails for another reason too is
// copied once more when busy files are settled, and fails the save then.
bool failuresExplained(const RCloneReport& report, const std::set<std::string>& changed) {
  if (report.failures.empty() || report.moreFailures) return false;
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

// One group of busy files, settled together into `spare`. The last save's
// copy comes first: it was whole, and it belongs with the rest of that save
// (a repository's branch file with the objects it names). Without one, the
// group is read again until nothing in it changed from the first read's
// start to the last one's end.
BusyFile::Kept settleGroup(const std::vector<std::string>& members, const fs::path& ramDisk,
                           const fs::path& spare, const fs::path& lastSave) {
  bool hadOne = false;
  for (const std::string& m : members) hadOne = hadOne || isFileOrLink(lstatOf(lastSave / m));
  if (hadOne) {
    // The whole group as the last save had it, members it lacked removed.
    for (const std::string& m : members) copyEntry(lastSave / m, spare / m);
    return BusyFile::Kept::lastSave;
  }
  for (int attempt = 0; attempt < SnapshotFill::wholeReadTries; ++attempt) {
    std::vector<std::optional<struct stat>> before;
    for (const std::string& m : members) before.push_back(lstatOf(ramDisk / m));
    bool unchanged = true;
    for (const std::string& m : members) {
      unchanged = copyEntry(ramDisk / m, spare / m) != EntryCopy::changed && unchanged;
    }
    for (std::size_t i = 0; i < members.size() && unchanged; ++i) {
      unchanged = sameEntry(before[i], lstatOf(ramDisk / members[i]));
    }
    if (unchanged) return BusyFile::Kept::later;
  }
  return BusyFile::Kept::whileChanging;
}

// Removes from `spare` what the RAM disk no longer has, but for `kept`: a
// pass that failed made no deletions.
void removeWhatIsGone(const fs::path& ramDisk, const fs::path& spare, const std::string& prefix,
                      const std::set<std::string>& kept) {
  std::error_code error;
  std::vector<std::pair<std::string, bool>> entries;
  for (fs::directory_iterator it(spare / prefix, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    entries.emplace_back(prefix.empty() ? name : prefix + "/" + name,
                         it->symlink_status().type() == fs::file_type::directory);
  }
  if (error) throw errnoError(error.value(), "opendir", (spare / prefix).string());
  for (const auto& [path, isFolder] : entries) {
    const auto there = lstatOf(ramDisk / path);
    if (kept.contains(path)) continue;
    if (!there) {
      fs::remove_all(spare / path, error);
      if (error) throw errnoError(error.value(), "remove", (spare / path).string());
    } else if (isFolder && S_ISDIR(there->st_mode)) {
      removeWhatIsGone(ramDisk, spare, path, kept);
    }
  }
}

std::vector<BusyFile> settleBusyFiles(const std::vector<std::string>& changed,
                                      const RCloneReport& report, const fs::path& ramDisk,
                                      const fs::path& spare, const fs::path& lastSave) {
  std::set<std::string> groups;
  for (const std::string& path : changed) {
    if (isFileOrLink(lstatOf(ramDisk / path))) groups.insert(busyGroupOf(path));
  }
  for (const auto& failure : report.failures) {
    if (isFileOrLink(lstatOf(ramDisk / failure.object))) groups.insert(busyGroupOf(failure.object));
  }
  std::vector<BusyFile> busy;
  std::set<std::string> kept;
  for (const std::string& group : groups) {
    std::vector<std::string> members;
    for (const std::string& m : busyGroupMembers(group)) {
      if (lstatOf(ramDisk / m) || lstatOf(lastSave / m)) members.push_back(m);
    }
    const BusyFile::Kept how = settleGroup(members, ramDisk, spare, lastSave);
    for (const std::string& m : members) {
      kept.insert(m);
      if (lstatOf(ramDisk / m)) busy.push_back({m, how});
    }
  }
  removeWhatIsGone(ramDisk, spare, "", kept);
  return busy;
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
                              const fs::path& lastSave, SyncOptions options, bool frozen,
                              std::stop_token stop) const {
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
  return {wholeSecondsBefore(began), settleBusyFiles(changed, report, ramDisk, spare, lastSave)};
}

}  // namespace kelvane
