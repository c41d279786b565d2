#include "core/volume/sync_container_layout.h"

#include "core/volume/app_support_locator.h"

namespace kelvane::SyncContainerLayout {

path syncRootURL() { return AppSupportLocator::directoryURL() / "sync"; }
path recoveredRootURL() { return AppSupportLocator::directoryURL() / "recovered"; }

std::string containerFolderName(const Uuid& volumeID, std::string_view volumeName) {
  std::string name;
  for (char c : volumeName) {
    if (c == '\0') continue;
    name += c == '/' ? '-' : c;
  }
  return name.empty() ? volumeID.text() : name + "-" + volumeID.text();
}

path containerURL(const Uuid& id, std::string_view name) {
  return syncRootURL() / containerFolderName(id, name);
}
std::string containerPath(const Uuid& id, std::string_view name) {
  return containerURL(id, name).string();
}
path latestContentURL(const Uuid& id, std::string_view name) {
  return containerURL(id, name) / "latest-content";
}
std::string latestContentPath(const Uuid& id, std::string_view name) {
  return latestContentURL(id, name).string();
}
path stateFileURL(const Uuid& id, std::string_view name) {
  return latestContentURL(id, name) / "state.json";
}
path snapshotDirectoryURL(const path& containerURL) {
  return containerURL / "latest-content" / "snapshot";
}
std::string snapshotDirectoryPath(const Uuid& id, std::string_view name) {
  return snapshotDirectoryURL(containerURL(id, name)).string();
}
std::string snapshotImagePath(const Uuid& id, std::string_view name) {
  return (latestContentURL(id, name) / "snapshot.sparseimage").string();
}
path mirrorPendingMarkerURL(const Uuid& id, std::string_view name) {
  return containerURL(id, name) / "mirror-pending.json";
}

path restoreRecordURL(const Uuid& id, std::string_view name) {
  return containerURL(id, name) / "restore-pending.json";
}

path containerURL(const Volume& v) { return containerURL(v.id(), v.displayName()); }
std::string containerPath(const Volume& v) { return containerPath(v.id(), v.displayName()); }
path latestContentURL(const Volume& v) { return latestContentURL(v.id(), v.displayName()); }
std::string latestContentPath(const Volume& v) {
  return latestContentPath(v.id(), v.displayName());
}
path stateFileURL(const Volume& v) { return stateFileURL(v.id(), v.displayName()); }
std::string snapshotDirectoryPath(const Volume& v) {
  return snapshotDirectoryPath(v.id(), v.displayName());
}
std::string snapshotImagePath(const Volume& v) {
  return snapshotImagePath(v.id(), v.displayName());
}
path mirrorPendingMarkerURL(const Volume& v) {
  return mirrorPendingMarkerURL(v.id(), v.displayName());
}

path restoreRecordURL(const Volume& v) { return restoreRecordURL(v.id(), v.displayName()); }

path coveredFolderURL(const Volume& v) {
  return AppSupportLocator::directoryURL() / "covered" / v.id().text();
}

}  // namespace kelvane::SyncContainerLayout
