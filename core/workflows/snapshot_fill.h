// Copies a RAM disk into the spare folder of a new snapshot generation so
// that the copy holds the RAM disk as it was at one moment.
//
// One rclone pass copies what differs; a walk of the RAM disk's ctimes
// then tells whether anything changed while it ran. A pass that saw no
// change is a copy of the moment it began, since every file it copied was
// the same from then until the walk. Otherwise another pass copies what
// changed, up to maxPasses; a volume quiet for as long as one incremental
// pass is thus saved as it was then.
//
// Files that change in every pass are busy. Each keeps a whole copy: the
// copy of the last save, which was complete and goes with the rest of that
// save ("lastSave"); else one read again while it did not change
// ("later"); else, one read whole while it changed ("whileChanging").
// Files that change together are settled together: a SQLite database with
// its "-wal", "-shm" and "-journal" files takes all of them from one
// moment, since a database with another moment's journal is a corrupt
// database (by the base file's header: other names with those endings are
// files of their own). After that a walk makes the spare hold what the RAM
// disk holds, by kind, size and time: a folder renamed during the last
// pass is not lost. A pass that failed only over busy files does not fail the
// save; any other failure does.
#pragma once

#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/sync/generation_record.h"
#include "core/sync/rclone_runner.h"
#include "core/system/internet_date.h"

namespace kelvane {

struct FillOutcome {
  // The RAM disk held this content then, but for the busy files.
  InternetDate contentAsOf;
  std::vector<BusyFile> busyFiles;
};

struct SnapshotFill {
  static constexpr int maxPasses = 5;
  // Reads of a busy group that no save had yet, before one read while it
  // changed is kept.
  static constexpr int wholeReadTries = 3;

  const RCloneRunner& rclone;
  // Whether `ramDisk` must be, as each pass opens it, a RAM disk the helper
  // made for this user (RCloneRunner::runSync's ownRAMDisk): a tmpfs
  // volume's, whose path another mount could be swapped onto.
  bool fromOwnRAMDisk = false;

  // Fills `spare` from `ramDisk`; `lastSave` is the snapshot, for busy
  // files' last good copies, but for `lastSaveTorn`, the files that its
  // own save read while they changed. With `frozen` (nothing can change)
  // one pass is the copy. Throws the copy's SyncError (or CancellationError) when a
  // pass failed for a reason other than busy files, and SystemError when
  // a busy file cannot be settled.
  FillOutcome run(const std::filesystem::path& ramDisk, const std::filesystem::path& spare,
                  const std::filesystem::path& lastSave, const std::set<std::string>& lastSaveTorn,
                  SyncOptions options, bool frozen, std::stop_token stop) const;
};

// The base of a busy file's name group ("db" for "db", "db-wal", "db-shm"
// and "db-journal"), and the names of that group.
std::string busyGroupOf(const std::string& path);
std::vector<std::string> busyGroupMembers(const std::string& group);

}  // namespace kelvane
