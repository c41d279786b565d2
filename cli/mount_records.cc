#include "cli/mount_records.h"

#include "cli/terminal.h"
#include "core/sync/save_state.h"
#include "platform/boot_id.h"
#include "platform/mount_identity.h"
#include "platform/mount_system.h"
#include "platform/system_error.h"
#include "platform/this_process.h"
#include "platform/tree_change.h"

namespace kelvane::cli {
namespace {

using std::chrono::system_clock;

void writeRecord(const Volume& volume, const MountRecord& record) {
  SaveState(volume).recordMount(record);  // it only informs; see MountRecording
}

// A moment just before `t`, in whole seconds: the kernel's ctime clock may
// lag the system clock by a tick, and a change it stamps a little early
// must still count as after.
InternetDate justBefore(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t - std::chrono::milliseconds(20));
}

}  // namespace

MountRecording::MountRecording(const CLIContext& context, const Volume& volume)
    : context_(context), volume_(volume) {
  const InternetDate start = justBefore(system_clock::now());
  writeRecord(volume, {currentBootID(), start, start, false, std::nullopt, std::nullopt});
}

void MountRecording::mounted() const { noteMount(volume_); }

void noteMount(const Volume& volume) {
  const SaveState state(volume);
  auto record = state.mountRecord();
  const auto identity = mountRootIdentity(volume.mountPath());
  if (!record || !identity || record->bootID != currentBootID()) return;
  record->mount = identity;
  writeRecord(volume, *record);
}

MountRecording::~MountRecording() {
  try {
    if (!context_.isMounted(volume_)) forgetMount(volume_);
  } catch (...) {
    // The record stays: at worst a later boot warns of a loss there was not.
  }
}

void recordSync(const Volume& volume, InternetDate savedAsOf, bool allSaved) {
  auto record = SaveState(volume).mountRecord();
  // A volume mounted before records were kept gets one now.
  if (!record || record->bootID != currentBootID()) {
    record = MountRecord{currentBootID(), internetDateNow(), {},
                         false,           std::nullopt,      mountRootIdentity(volume.mountPath())};
  }
  record->savedAsOf = savedAsOf;
  // Files that never stopped changing were saved as they were earlier.
  record->changeSeen = !allSaved;
  record->checkedAt.reset();
  writeRecord(volume, *record);
}

std::optional<std::string> movedMountPath(const Volume& volume) {
  const auto record = SaveState(volume).mountRecord();
  if (!record || !record->mount || record->bootID != currentBootID()) return std::nullopt;
  auto now =
      whereIsMount(*record->mount, "tmpfs", kHelperMountSource, thisprocess::effectiveUserId());
  if (!now || *now == volume.mountPath()) return std::nullopt;
  return now;
}

bool recordNamesAnotherMount(const Volume& volume, const std::vector<Volume>& volumes) {
  try {
    // By its file system: a mount's number differs in another namespace
    // (a kelvane run in one of its own), the RAM disk's device does not.
    const auto now = mountRootIdentity(volume.mountPath());
    if (!now) return false;
    const std::string boot = currentBootID();
    const auto recorded = [&](const Volume& v) -> std::optional<std::uint64_t> {
      const auto record = SaveState(v).mountRecord();
      if (!record || !record->mount || record->bootID != boot) return std::nullopt;
      return record->mount->device;
    };
    if (const auto own = recorded(volume)) return *own != now->device;
    for (const Volume& other : volumes) {
      if (other.id() == volume.id()) continue;
      if (recorded(other) == now->device) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

void forgetMount(const Volume& volume) { SaveState(volume).unmountedCleanly(); }

std::optional<ChangeLook> lookForChanges(const Volume& volume) {
  const auto record = SaveState(volume).mountRecord();
  if (!record || record->changeSeen || record->bootID != currentBootID()) return std::nullopt;
  ChangeLook look{*record, *record};
  const InternetDate began = internetDateNow();
  if (treeChangedSince(volume.mountPath(), record->savedAsOf)) {
    look.updated.changeSeen = true;
  } else {
    look.updated.checkedAt = began;
  }
  return look;
}

void recordLook(const Volume& volume, const ChangeLook& look) {
  // A sync, unmount or mount since the look began has made it stale.
  if (SaveState(volume).mountRecord() == look.seen) {
    writeRecord(volume, look.updated);
  }
}

std::optional<std::string> uncleanEndNotice(const Volume& volume, const MountRecord& record,
                                            const std::optional<LatestContentState>& lastSave,
                                            const std::string& bootID) {
  if (record.bootID == bootID) return std::nullopt;
  // Not "still mounted": another program may have unmounted it before.
  const std::string head =
      "'" + volume.displayName() + "' was not unmounted by kelvane before the system stopped";
  // A save made while it was mounted, or else its mount, is what the RAM
  // disk is known to have held.
  const bool savedSince = lastSave && lastSave->lastSyncDate >= record.mountedAt;
  const std::string since =
      savedSince
          ? "its last save (" + formatInternetDate(lastSave->lastSyncDate) +
                (lastSave->lastSyncSource == LatestContentSource::periodic ? ", periodic sync)"
                                                                           : ", unmount)")
          : "it was mounted (" + formatInternetDate(record.mountedAt) + ")";
  // A look finds what was written before it began, not what came after.
  if (!record.changeSeen && record.checkedAt && *record.checkedAt >= record.savedAsOf) {
    return head + ", but nothing written before " + formatInternetDate(*record.checkedAt) +
           " was lost: it had not changed since " + since + " when last checked then";
  }
  return head + ": what was written to it after " + since + " is lost";
}

bool lostWithEarlierBoot(const Volume& volume) {
  const auto record = SaveState(volume).mountRecord();
  return record && record->bootID != currentBootID();
}

void reportUncleanEnd(const Volume& volume) {
  SaveState state(volume);
  const auto record = state.mountRecord();
  if (!record) return;
  // Without save-to-disk, nothing was meant to outlive the boot.
  if (!volume.options().saveToDiskOnUnmount) {
    if (record->bootID != currentBootID()) state.unmountedCleanly();
    return;
  }
  // A save stopped before its state file has its generation's date.
  const auto notice = uncleanEndNotice(volume, *record, state.lastSave(), currentBootID());
  if (!notice) return;
  writeToStandardError("rdm: " + *notice + "\n");
  state.unmountedCleanly();
}

}  // namespace kelvane::cli
