// Where each volume's sync files live below the support folder (called
// <support>). Every path is recomputed on each call; nothing is created.
//
//   <support>/sync/                                    syncRootURL
//   <support>/recovered/                               recoveredRootURL
//   <support>/sync/<folder>/                           containerURL
//     latest-content/                                  latestContentURL
//       state.json                                     stateFileURL
//       snapshot/                                      snapshotDirectoryURL
//       snapshot.sparseimage                           snapshotImagePath
//     mirror-pending.json                              mirrorPendingMarkerURL
//     restore-pending.json                             restoreRecordURL
//   <support>/covered/<UUID>/                          coveredFolderURL
//
// coveredFolderURL is where the helper attaches the folder beneath a RAM
// disk while a save brings it up to date: outside the container, so that
// nothing that deletes a container can reach into it.
// <folder> is the volume name with every "/" replaced by "-" and every NUL
// removed, then "-" and the id's upper-case UUID text; the bare UUID text
// when the name comes out empty. Since the name is part of the folder,
// renaming a volume changes the container it addresses; nothing is moved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/volume/uuid.h"
#include "core/volume/volume.h"

namespace kelvane::SyncContainerLayout {

using std::filesystem::path;

path syncRootURL();
path recoveredRootURL();

std::string containerFolderName(const Uuid& volumeID, std::string_view volumeName);

path containerURL(const Uuid& volumeID, std::string_view volumeName);
std::string containerPath(const Uuid& volumeID, std::string_view volumeName);
path latestContentURL(const Uuid& volumeID, std::string_view volumeName);
std::string latestContentPath(const Uuid& volumeID, std::string_view volumeName);
path stateFileURL(const Uuid& volumeID, std::string_view volumeName);
path snapshotDirectoryURL(const path& containerURL);
std::string snapshotDirectoryPath(const Uuid& volumeID, std::string_view volumeName);
std::string snapshotImagePath(const Uuid& volumeID, std::string_view volumeName);
path mirrorPendingMarkerURL(const Uuid& volumeID, std::string_view volumeName);
path restoreRecordURL(const Uuid& volumeID, std::string_view volumeName);

// The same for a volume: its id and displayName.
path containerURL(const Volume& volume);
std::string containerPath(const Volume& volume);
path latestContentURL(const Volume& volume);
std::string latestContentPath(const Volume& volume);
path stateFileURL(const Volume& volume);
std::string snapshotDirectoryPath(const Volume& volume);
std::string snapshotImagePath(const Volume& volume);
path mirrorPendingMarkerURL(const Volume& volume);
path restoreRecordURL(const Volume& volume);
path coveredFolderURL(const Volume& volume);

}  // namespace kelvane::SyncContainerLayout
