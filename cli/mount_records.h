// What kelvane keeps of each save-to-disk RAM disk's mount (see
// core/sync/mount_record.h), so that when a boot ends without unmounting it
// the next command can say what was lost with it, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "core/sync/mount_record.h"
#include "core/sync/sync_state_files.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

// For a mount of a volume: a new record for this boot, made
// before the mount and its restore begin, so that a mount stopped half-way
// has one too; removed again when the command ends (however it ends) with
// nothing mounted. What a program writes while the restore runs is in no
// save, so the RAM disk counts as changed from the start on: only a later
// sync, or a look that finds no change after it, shows that nothing is
// unsaved. A record that cannot be written is passed over: it only ever
// informs.
class MountRecording {
 public:
  MountRecording(const CLIContext& context, const Volume& volume);
  ~MountRecording();
  // The mount succeeded: the record learns which mount it is (noteMount).
  void mounted() const;
  MountRecording(const MountRecording&) = delete;
  MountRecording& operator=(const MountRecording&) = delete;

 private:
  const CLIContext& context_;
  const Volume& volume_;
};

// After a sync: the RAM disk held the new save at `savedAsOf`, all of it
// unless some files never stopped changing (`allSaved` false).
void recordSync(const Volume& volume, InternetDate savedAsOf, bool allSaved);

// Records which mount the volume's RAM disk is, as it is now at its path,
// so that it is found again after its folder was moved.
void noteMount(const Volume& volume);

// Where the volume's RAM disk is mounted now, when its record knows the
// mount and it is no longer at the registered path (its folder, or a
// folder above, was moved); nullopt otherwise.
std::optional<std::string> movedMountPath(const Volume& volume);

// Whether the RAM disk now at the volume's path is another volume's, by
// the file system's device: the volume's own record of this boot names
// another, or it names none and one of `volumes`' records names this one
// (another of the user's RAM disks moved there while hers went elsewhere).
// Never fails; false when it cannot tell.
bool recordNamesAnotherMount(const Volume& volume, const std::vector<Volume>& volumes);

// After an unmount: the RAM disk is gone in good order.
void forgetMount(const Volume& volume);

// For the timer's run, on a mounted volume whose sync is not due: what a
// look for a change made after its last save finds, as the record before
// and after it; nullopt when there is nothing to look for (no record of
// this boot, or a change seen already). Takes no lock, since the walk may
// be long: recordLook then records it under the volume's lock.
struct ChangeLook {
  MountRecord seen;
  MountRecord updated;
};
std::optional<ChangeLook> lookForChanges(const Volume& volume);
void recordLook(const Volume& volume, const ChangeLook& look);

// The line that tells of a RAM disk lost with an earlier boot, from its
// record and its last save; nullopt when the record is of this boot.
std::optional<std::string> uncleanEndNotice(const Volume& volume, const MountRecord& record,
                                            const std::optional<LatestContentState>& lastSave,
                                            const std::string& bootID);

// Whether the volume has a record from another boot. Never fails.
bool lostWithEarlierBoot(const Volume& volume);

// When the volume's record is from another boot: writes its notice to
// standard error (for a save-to-disk volume) and removes the record, so it
// is told once. The caller
// holds the volume's lock.
void reportUncleanEnd(const Volume& volume);

}  // namespace kelvane::cli
