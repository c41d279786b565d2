/*
 * Gathers what a volume's save records and its mount point say into one VolumeState, then words
 * that state for the user. The caller passes in whether the volume is mounted; the records are
 * read through SaveState, and the read-only flag from the file system. The two hints look at no
 * state, so a caller picks the one that fits.
 */
#include "cli/volume_state.h"

#include "core/sync/save_state.h"
#include "core/system/volume_capacity.h"

namespace kelvane::cli {

VolumeState volumeStateOf(const Volume& volume, bool mounted) {
  const SaveState saves(volume);
  VolumeState state;
  state.mounted = mounted;
  if (state.mounted) {
    state.restoreIncomplete = saves.restoreIncomplete();
    state.readOnly = FilesystemCapacityProbe::isReadOnly(volume.mountPath());
  }
  state.savePending = saves.savePending();
  // One marker feeds two fields: on a mounted volume it sets savePending alone, on an unmounted
  // one folderBehind too.
  state.folderBehind = !state.mounted && state.savePending;
  if (const auto saved = saves.lastSave()) {
    state.lastSaveDate = saved->lastSyncDate;
    state.lastSaveSource = saved->lastSyncSource;
    if (const auto generation = saves.snapshotGeneration()) {
      state.busyFiles = generation->busyFiles;
    }
  }
  return state;
}

std::string stateText(const VolumeState& state) {
  if (state.mounted) {
    // Comes before read-only, so a volume with both flags shows the restore.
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
