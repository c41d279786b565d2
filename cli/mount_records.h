// What kelvane keeps of each save-to-disk RAM disk's mount (see
// core/sync/mount_record.h), so that when a boot ends without unmounting it
// the next command can say what was lost with it, once.
#pragma once

#include <optional>
#include <string>

#include "cli/cli_context.h"
#include "core/sync/mount_record.h"
#include "core/sync/sync_state_files.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

// After a mount of a save-to-disk volume: a new record for this boot, the
// RAM disk holding its last save as of now (its restore is complete, or it
// is empty). A record that cannot be written is passed over: it only ever
// informs, and the mount is done.
void recordMount(const Volume& volume);

// After a sync that began at `began`: the RAM disk held the new save then.
void recordSync(const Volume& volume, std::chrono::system_clock::time_point began);

// After an unmount: the RAM disk is gone in good order.
void forgetMount(const Volume& volume);

// For the timer's run, on a mounted volume whose sync is not due: looks
// for a change made after its last save (unless one was seen already) and
// records what it found. The caller holds the volume's lock.
void checkForChanges(const Volume& volume);

// The line that tells of a RAM disk lost with an earlier boot, from its
// record and its last save; nullopt when the record is of this boot.
std::optional<std::string> uncleanEndNotice(const Volume& volume, const MountRecord& record,
                                            const std::optional<LatestContentState>& lastSave,
                                            const std::string& bootID);

// Whether the volume has a record from another boot. Never fails.
bool lostWithEarlierBoot(const Volume& volume);

// When the volume's record is from another boot: writes its notice to
// standard error and removes the record, so it is told once. The caller
// holds the volume's lock.
void reportUncleanEnd(const Volume& volume);

}  // namespace kelvane::cli
