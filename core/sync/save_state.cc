#include "core/sync/save_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/sync/restore_record.h"
#include "core/volume/sync_container_layout.h"
#include "platform/folder_swap.h"
#include "platform/system_error.h"
#include "platform/tree_copy.h"
#include "platform/tree_removal.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;
namespace layout = SyncContainerLayout;

namespace {

bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::optional<FolderIdentity> identityOrNone(const fs::path& path) {
  try {
    return folderIdentity(path);
  } catch (const SystemError&) {
    return std::nullopt;
  }
}

// Whether the record names the folder at `path`. By inode alone: the
// snapshot and the spare lie in one folder on one file system, and some
// file systems (btrfs subvolumes, NFS) number their device anew at each
// mount, so after a reboot the device could deny a complete spare.
bool names(const GenerationRecord& record, const fs::path& path) {
  const auto identity = identityOrNone(path);
  return identity && identity->inode == record.folder.inode;
}

FolderIdentity spareIdentity(const fs::path& spare) {
  const auto identity = folderIdentity(spare);
  if (!identity) throw errnoError(ENOENT, "lstat", spare.string());
  return *identity;
}

LatestContentSource stateSourceOf(GenerationRecord::Source source) {
  return source == GenerationRecord::Source::unmountSave ? LatestContentSource::unmountSave
                                                         : LatestContentSource::periodic;
}

// Also a tree whose folders a copy made read-only for their owner.
void removeOwnTree(const fs::path& path) {
  const UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    if (errno == ENOENT) return;
    throw errnoError(errno, "open", path.parent_path().string());
  }
  removeTreeAt(parent.get(), path.filename().string(), path);
}

void makeFolder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw errnoError(error.value(), "mkdir", path.string());
}

// The copies of a RAM disk are its owner's alone, whatever modes they
// carry: a folder anyone may write in there (a RAM disk's "tmp") must not
// let others put things into what the next restore takes in.
void closeToOthers(const fs::path& container) {
  struct stat status {};
  if (::lstat(container.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != ::geteuid() || (status.st_mode & 077) == 0) {
    return;
  }
  if (::chmod(container.c_str(), status.st_mode & 0700) != 0) {
    throw errnoError(errno, "chmod", container.string());
  }
}

}  // namespace

SaveState::SaveState(Volume volume) : volume_(std::move(volume)) {}

std::optional<GenerationRecord> SaveState::snapshotGeneration() const {
  auto record = GenerationRecordStore{}.read(volume_, layout::generationRecordPath(volume_));
  if (!record) return std::nullopt;
  if (!names(*record, layout::snapshotDirectoryPath(volume_))) return std::nullopt;
  return record;
}

std::set<std::string> SaveState::filesReadWhileChanging() const {
  std::set<std::string> files;
  if (const auto generation = snapshotGeneration()) {
    for (const BusyFile& busy : generation->busyFiles) {
      if (busy.kept == BusyFile::Kept::whileChanging) files.insert(busy.path);
    }
  }
  return files;
}

std::optional<LatestContentState> SaveState::lastSave() const {
  auto state = LatestContentStateFileStore{}.read(layout::stateFilePath(volume_));
  const auto generation = snapshotGeneration();
  if (generation && generation->source != GenerationRecord::Source::folder &&
      (!state || state->lastSyncDate < generation->contentAsOf)) {
    return LatestContentState{1,
                              volume_.id(),
                              volume_.displayName(),
                              generation->contentAsOf,
                              stateSourceOf(generation->source),
                              std::nullopt};
  }
  return state;
}

bool SaveState::savePending() const {
  return MirrorPendingMarkerStore{}.exists(layout::mirrorPendingMarkerPath(volume_));
}

std::optional<MirrorPendingMarker> SaveState::marker() const {
  return MirrorPendingMarkerStore{}.read(layout::mirrorPendingMarkerPath(volume_));
}

bool SaveState::restoreIncomplete() const {
  return RestoreRecordStore{}.exists(layout::restoreRecordPath(volume_));
}

std::optional<MountRecord> SaveState::mountRecord() const {
  return MountRecordStore{}.read(volume_, layout::mountRecordPath(volume_));
}

fs::path SaveState::snapshotPath() const { return layout::snapshotDirectoryPath(volume_); }

bool SaveState::snapshotHasContent() const {
  std::error_code error;
  const bool empty = fs::is_empty(snapshotPath(), error);
  return !error && !empty;
}

void SaveState::exchangeWithSpare() {
  const fs::path snapshot = layout::snapshotDirectoryPath(volume_);
  const fs::path spare = layout::spareSnapshotPath(volume_);
  if (existsAt(snapshot)) {
    exchangeFolders(spare, snapshot, layout::exchangeSparePath(volume_));
  } else {
    renameNoReplace(spare, snapshot);
  }
  syncFolder(layout::latestContentPath(volume_));
}

void SaveState::writeState(InternetDate date, LatestContentSource source) const {
  LatestContentStateFileStore{}.write(
      {1, volume_.id(), volume_.displayName(), date, source, std::nullopt},
      layout::stateFilePath(volume_));
}

void SaveState::recover() {
  const fs::path snapshot = layout::snapshotDirectoryPath(volume_);
  const fs::path spare = layout::spareSnapshotPath(volume_);
  const fs::path previous = layout::exchangeSparePath(volume_);
  // An exchange in three renames, stopped part-way: the spare was complete.
  if (existsAt(previous)) {
    if (!existsAt(snapshot)) renameNoReplace(existsAt(spare) ? spare : previous, snapshot);
    if (existsAt(previous)) {
      if (existsAt(spare)) {
        removeOwnTree(previous);
      } else {
        renameNoReplace(previous, spare);
      }
    }
    syncFolder(layout::latestContentPath(volume_));
  }
  const auto record = GenerationRecordStore{}.read(volume_, layout::generationRecordPath(volume_));
  if (!record) return;
  // A complete generation whose exchange a stop prevented is newer than
  // the snapshot: its record is written only once it is whole.
  if (names(*record, spare)) exchangeWithSpare();
  if (!names(*record, snapshot) || record->source == GenerationRecord::Source::folder) return;
  const auto state = LatestContentStateFileStore{}.read(layout::stateFilePath(volume_));
  if (!state || state->lastSyncDate < record->contentAsOf) {
    try {
      writeState(record->contentAsOf, stateSourceOf(record->source));
    } catch (const SystemError&) {
      // Only others read it: lastSave() dates the save from the record.
    }
  }
}

fs::path SaveState::beginGeneration() {
  recover();
  makeFolder(layout::latestContentPath(volume_));
  closeToOthers(layout::containerPath(volume_));
  folderIdentity(layout::snapshotDirectoryPath(volume_));  // a file in its place fails here
  const fs::path spare = layout::spareSnapshotPath(volume_);
  if (existsAt(spare)) {
    unlinkSharedFiles(spare);
  } else {
    makeFolder(spare);
  }
  return spare;
}

fs::path SaveState::beginMergedGeneration() {
  recover();
  const fs::path snapshot = layout::snapshotDirectoryPath(volume_);
  folderIdentity(snapshot);  // a file in its place fails here
  const fs::path spare = layout::spareSnapshotPath(volume_);
  removeOwnTree(spare);
  makeFolder(layout::latestContentPath(volume_));
  closeToOthers(layout::containerPath(volume_));
  if (existsAt(snapshot)) {
    linkTree(snapshot, spare);
  } else {
    makeFolder(spare);
  }
  return spare;
}

void SaveState::saveComplete(GenerationRecord record, bool markPending) {
  const fs::path markerPath = layout::mirrorPendingMarkerPath(volume_);
  // From the exchange on, the snapshot is newer than the folder.
  if (markPending || !MirrorPendingMarkerStore{}.exists(markerPath)) {
    MirrorPendingMarkerStore{}.write({1, volume_.id(), volume_.displayName(), internetDateNow(),
                                      MirrorPendingPhase::pending, std::nullopt},
                                     markerPath);
  }
  const fs::path spare = layout::spareSnapshotPath(volume_);
  record.folder = spareIdentity(spare);
  // The files' data on storage before the record that says they are
  // complete: a power cut after it cannot leave a snapshot, or a spare
  // that recovery takes for complete, with files that never arrived.
  flushFileSystemOf(spare);
  GenerationRecordStore{}.write(volume_, record, layout::generationRecordPath(volume_));
  exchangeWithSpare();
  try {
    writeState(record.contentAsOf, stateSourceOf(record.source));
  } catch (const SystemError&) {
    // recover() writes it from the generation record.
  }
}

void SaveState::refreshComplete(InternetDate asOf) {
  const fs::path spare = layout::spareSnapshotPath(volume_);
  GenerationRecord record;
  record.folder = spareIdentity(spare);
  record.source = GenerationRecord::Source::folder;
  record.contentAsOf = asOf;
  flushFileSystemOf(spare);
  GenerationRecordStore{}.write(volume_, record, layout::generationRecordPath(volume_));
  exchangeWithSpare();
}

void SaveState::folderCaughtUp() {
  const fs::path markerPath = layout::mirrorPendingMarkerPath(volume_);
  std::error_code error;
  fs::remove(markerPath, error);
  if (error) throw errnoError(error.value(), "unlink", markerPath.string());
}

void SaveState::folderCopyFailed(std::optional<std::string> excerpt) {
  try {
    if (const auto state = lastSave()) {
      LatestContentStateFileStore{}.write(*state, layout::stateFilePath(volume_));
    }
    MirrorPendingMarkerStore{}.write({1, volume_.id(), volume_.displayName(), internetDateNow(),
                                      MirrorPendingPhase::failed, std::move(excerpt)},
                                     layout::mirrorPendingMarkerPath(volume_));
  } catch (const std::exception&) {
  }
}

void SaveState::imageSaved(InternetDate at) { writeState(at, LatestContentSource::periodic); }

void SaveState::restoreBegun() {
  RestoreRecordStore{}.write(volume_, layout::restoreRecordPath(volume_));
}

void SaveState::restoreDone() { RestoreRecordStore{}.clear(layout::restoreRecordPath(volume_)); }

void SaveState::recordMount(const MountRecord& record) {
  try {
    MountRecordStore{}.write(volume_, record, layout::mountRecordPath(volume_));
  } catch (const SystemError&) {
    // The record only informs.
  }
}

void SaveState::discard() {
  try {
    removeOwnTree(layout::containerPath(volume_));
  } catch (const SystemError&) {
    // What cannot go stays: nothing reads it any more.
  }
  unmountedCleanly();
}

void SaveState::unmountedCleanly() { MountRecordStore{}.remove(layout::mountRecordPath(volume_)); }

}  // namespace kelvane
