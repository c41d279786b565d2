/*
 * Builds paths by appending fixed names to the support folder, each function resting on the one
 * for its parent folder. Per-volume sync paths all pass through containerFolderName, so a change
 * there moves every one of them at once; the mount record bypasses it and uses the UUID alone.
 */
#include "core/volume/sync_container_layout.h"

#include "core/volume/app_support_locator.h"

namespace kelvane::SyncContainerLayout {

path syncRootPath() { return AppSupportLocator::directoryPath() / "sync"; }
path recoveredRootPath() { return AppSupportLocator::directoryPath() / "recovered"; }

std::string containerFolderName(const Uuid& volumeID, std::string_view volumeName) {
  std::string name;
  for (char c : volumeName) {
    if (c == '\0') continue;
    // A "/" left in would split the name into nested folders: "a/b" has to become "a-b".
    name += c == '/' ? '-' : c;
  }
  // The UUID keeps volumes apart whose names come out equal, such as "a/b" and "a-b".
  return name.empty() ? volumeID.text() : name + "-" + volumeID.text();
}

path containerPath(const Volume& v) {
  return syncRootPath() / containerFolderName(v.id(), v.displayName());
}
path latestContentPath(const Volume& v) { return containerPath(v) / "latest-content"; }
path stateFilePath(const Volume& v) { return latestContentPath(v) / "state.json"; }
path snapshotDirectoryPath(const Volume& v) { return latestContentPath(v) / "snapshot"; }
path spareSnapshotPath(const Volume& v) { return latestContentPath(v) / "snapshot.next"; }
path exchangeSparePath(const Volume& v) { return latestContentPath(v) / "snapshot.previous"; }
path generationRecordPath(const Volume& v) { return latestContentPath(v) / "generation.json"; }
path snapshotImagePath(const Volume& v) { return latestContentPath(v) / "snapshot.sparseimage"; }
path mirrorPendingMarkerPath(const Volume& v) { return containerPath(v) / "mirror-pending.json"; }
path restoreRecordPath(const Volume& v) { return containerPath(v) / "restore-pending.json"; }

path mountRecordPath(const Volume& v) {
  return AppSupportLocator::directoryPath() / "mounts" / (v.id().text() + ".json");
}

}  // namespace kelvane::SyncContainerLayout
