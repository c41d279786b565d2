// Where each volume's sync files live below the support folder (called
// <support>). Every path is recomputed on each call; nothing is created.
//
//   <support>/sync/                                    syncRootPath
//   <support>/recovered/                               recoveredRootPath
//   <support>/sync/<folder>/                           containerPath
//     latest-content/                                  latestContentPath
//       state.json                                     stateFilePath
//       snapshot/                                      snapshotDirectoryPath
//       snapshot.next/                                 spareSnapshotPath
//       snapshot.previous/                             exchangeSparePath
//       generation.json                                generationRecordPath
//       snapshot.sparseimage                           snapshotImagePath
//     mirror-pending.json                              mirrorPendingMarkerPath
//     restore-pending.json                             restoreRecordPath
//   <support>/mounts/<UUID>.json                       mountRecordPath
//
// mountRecordPath
// (core/sync/mount_record.h) is by id, so that it outlives a rename, and
// outside the container, which holds only what a save or restore writes.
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

path syncRootPath();
// For files rescued from a failed save; no step on Linux puts any there yet.
path recoveredRootPath();

std::string containerFolderName(const Uuid& volumeID, std::string_view volumeName);

// A volume's places, from its id and displayName.
path containerPath(const Volume& volume);
path latestContentPath(const Volume& volume);
path stateFilePath(const Volume& volume);
path snapshotDirectoryPath(const Volume& volume);
path snapshotImagePath(const Volume& volume);
// The next generation of the snapshot while a save fills it, the one
// before it otherwise; the name an exchange of the two passes through where
// the file system cannot exchange in one step; what the snapshot holds
// (core/sync/generation_record.h).
path spareSnapshotPath(const Volume& volume);
path exchangeSparePath(const Volume& volume);
path generationRecordPath(const Volume& volume);
path mirrorPendingMarkerPath(const Volume& volume);
path restoreRecordPath(const Volume& volume);
path mountRecordPath(const Volume& volume);

}  // namespace kelvane::SyncContainerLayout
