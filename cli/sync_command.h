// kelvane sync REF | --due: saves a mounted save-to-disk volume and leaves
// it mounted, as a periodic sync does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_definition.h"
#include "core/sync/generation_record.h"
#include "core/system/internet_date.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

struct SyncCommand {
  std::string ref;
  bool due = false;    // every volume whose periodic sync is due, instead of REF
  bool quiet = false;  // no progress line on a terminal
  bool debug = false;

  // A tmpfs volume: its RAM disk into the snapshot, the state file with
  // source "periodic" and a pending marker (SaveToDiskWorkflow::
  // saveWhileMounted), after finishing a restore a stopped mount left. A
  // disk-image volume: the helper's savePeriodicSnapshot. REF is refused
  // when not mounted or not saving to disk. --due prints one line per volume
  // it syncs, nothing when none is due, goes on past a failure and then
  // ends with status 1. A save whose busy files (snapshot_fill.h) never
  // stopped changing names them on standard error and ends with status 5
  // (when nothing failed).
  void run() const;
};

// "'<name>' was saved as of DATE, but N files never stopped changing while
// it was copied; the snapshot holds:" and a line for each busy file and
// the copy it kept.
std::string busyFilesNotice(const Volume& volume, InternetDate savedAsOf,
                            const std::vector<BusyFile>& busy);

// Whether a mounted volume's periodic sync is due at `now`: periodic sync
// and save-to-disk on, and no save on record (`lastSave`) or one at least
// the interval (at least a minute) ago, or one dated after `now`.
bool periodicSyncDue(const Volume& volume, std::optional<InternetDate> lastSave,
                     std::chrono::system_clock::time_point now);

extern const CommandDefinition kSyncDefinition;

}  // namespace kelvane::cli
