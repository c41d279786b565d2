/*
 * Gathers what is known about one volume, from the mount test, the file system and the records in
 * its container, into a VolumeState, and words it for the user. The mount test comes first because
 * it decides which of the other facts are looked up.
 */
#include "cli/volume_state.h"

#include "core/sync/restore_record.h"
#include "core/sync/sync_state_files.h"
#include "core/system/volume_capacity.h"
#include "core/volume/sync_container_layout.h"

namespace kelvane::cli {

VolumeState volumeStateOf(const Volume& volume, const MountPointTest& isMountPoint) {
  VolumeState state;
  state.mounted = isMountPoint(volume.mountPath());
  // For an unmounted volume both flags keep their default, false, even if a restore record is
  // there.
  if (state.mounted) {
    state.restoreIncomplete =
        RestoreRecordStore{}.exists(SyncContainerLayout::restoreRecordPath(volume));
    state.readOnly = FilesystemCapacityProbe::isReadOnly(volume.mountPath());
  }
  state.savePending =
      MirrorPendingMarkerStore{}.exists(SyncContainerLayout::mirrorPendingMarkerPath(volume));
  // With the marker there, a mounted volume has only savePending set; an unmounted one has both.
  state.folderBehind = !state.mounted && state.savePending;
  if (const auto saved =
          LatestContentStateFileStore{}.read(SyncContainerLayout::stateFilePath(volume))) {
    state.lastSaveDate = saved->lastSyncDate;
    state.lastSaveSource = saved->lastSyncSource;
  }
  return state;
}

std::string stateText(const VolumeState& state) {
  if (state.mounted) {
    // An incomplete restore outranks read-only: with both flags set, only the restore is named.
    if (state.restoreIncomplete) return "mounted, restore incomplete";
    return state.readOnly ? "mounted, read-only" : "mounted";
  }
  return state.folderBehind ? "unmounted, folder behind snapshot" : "unmounted";
}

std::string restoreHint(const Volume& volume) {
  return "the restore of " + volume.displayName() + " is incomplete: run 'kelvane mount " +
         volume.ramdiskURL() + "' to finish it before using it";
}

std::string readOnlyHint(const Volume& volume) {
  return volume.displayName() + " was left read-only by an unmount that did not finish: run " +
         "'kelvane unmount " + volume.ramdiskURL() + "' to save it, or 'kelvane mount " +
         volume.ramdiskURL() + "' to make it writable again";
}

}  // namespace kelvane::cli
