/*
 * Keeps a map from inotify watch number to RAM disk, from which the memory of unmounted disks is
 * charged to their owners. An entry is added when a disk is watched, starts to count at
 * detaching(), stops again at undoDetach(), and is erased by the watch's callback when the file
 * system ends. The callbacks and the methods share the map under one mutex, and changes are saved
 * to the state file before it is released. At start the file is read before the watch begins, and
 * its entries are kept only if the old inotify descriptor was taken over.
 */
#include "helper/released_ram_disks.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "helper/helper_log.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"

namespace kelvane::helper {

using nlohmann::json;

std::string encodeReleasedWatches(const ReleasedWatches& watches) {
  json list = json::array();
  for (const auto& [wd, disk] : watches) {
    list.push_back({{"wd", wd},
                    {"mountID", disk.mount.mountID},
                    {"unique", disk.mount.unique},
                    {"device", disk.mount.device},
                    {"owner", disk.owner},
                    {"bytes", disk.bytes},
                    {"detached", disk.detached},
                    {"held", disk.held ? json(*disk.held) : json(nullptr)}});
  }
  return json{{"watches", list}}.dump() + "\n";
}

// One bad entry makes the whole text invalid, so a list with gaps is not taken for a full one.
std::optional<ReleasedWatches> decodeReleasedWatches(const std::string& text) {
  const auto number = [](const json& j, const char* key) {
    const json& value = j.at(key);
    // get() would turn -1 into a huge unsigned number without complaint, so the kind is checked
    // first; the throw ends in the catch below.
    if (!value.is_number_unsigned()) throw json::type_error::create(302, key, nullptr);
    return value.get<std::uint64_t>();
  };
  try {
    const json document = json::parse(text);
    ReleasedWatches watches;
    for (const json& j : document.at("watches")) {
      const json& wd = j.at("wd");
      const std::uint64_t owner = number(j, "owner");
      // 0 is refused because inotify numbers its watches from 1 and detaching() counts down from
      // -1.
      if (!wd.is_number_integer() || wd.get<std::int64_t>() < INT32_MIN ||
          wd.get<std::int64_t>() > INT32_MAX || wd.get<std::int64_t>() == 0) {
        return std::nullopt;
      }
      // Keeps the cast below from shortening the number: 4294967296 would become uid 0. The
      // highest value, 4294967295, stands for no user.
      if (owner >= static_cast<uid_t>(-1)) return std::nullopt;
      ReleasedRamDisk disk;
      disk.mount = {number(j, "mountID"), j.at("unique").get<bool>(), number(j, "device")};
      disk.owner = static_cast<uid_t>(owner);
      disk.bytes = number(j, "bytes");
      disk.detached = j.at("detached").get<bool>();
      if (!j.at("held").is_null()) disk.held = number(j, "held");
      watches[static_cast<int>(wd.get<std::int64_t>())] = disk;
    }
    return watches;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void ReleasedRamDisks::Shared::save() {
  // A failed write leaves the map in memory as it is; since the whole list is written each time,
  // the next save that works makes up for it.
  try {
    writeFileAtomically(stateFile, encodeReleasedWatches(watches));
  } catch (const SystemError& e) {
    logError("cannot keep what is known of unmounted RAM disks in " + stateFile.string() + ": " +
             e.description());
  }
}

ReleasedRamDisks::ReleasedRamDisks(std::filesystem::path stateFile, int kept) {
  shared_->stateFile = std::move(stateFile);
  // Read before the watch starts: the ends reported meanwhile come first.
  if (kept >= 0) {
    try {
      if (auto watches = decodeReleasedWatches(readFile(shared_->stateFile))) {
        shared_->watches = std::move(*watches);
      } else {
        logError(shared_->stateFile.string() + " cannot be read; ignored");
      }
    } catch (const SystemError& e) {
      logError("cannot read " + shared_->stateFile.string() + ": " + e.description());
    }
  }
  // Both callbacks own a share of the state instead of pointing to this object, so the state lives
  // as long as they do.
  watch_ = std::make_unique<SuperblockWatch>(
      [shared = shared_](int wd) {
        const std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->watches.erase(wd) > 0) shared->save();
      },
      [shared = shared_](const std::set<int>& live) {
        // Ends were lost: those whose watch the kernel no longer holds.
        const std::lock_guard<std::mutex> lock(shared->mutex);
        // Entries below 0 have no watch, so their absence from the live set says nothing: with 1
        // and 4 live, entries -1, 1 and 3 become -1 and 1.
        std::erase_if(shared->watches, [&](const auto& entry) {
          return entry.first > 0 && !live.contains(entry.first);
        });
        shared->save();
      },
      kept);
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!watch_->tookOverKept()) shared_->watches.clear();
  shared_->save();
}

// Searches by mount because the map is keyed by watch number. The pointer must not be used once
// the mutex is released, as a callback may then erase the entry.
ReleasedRamDisk* ReleasedRamDisks::entryOf(const MountIdentity& mount) {
  for (auto& [wd, entry] : shared_->watches) {
    if (entry.mount == mount) return &entry;
  }
  return nullptr;
}

void ReleasedRamDisks::watch(int fd, const std::string& path, const MountIdentity& mount,
                             uid_t owner, std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  // Under the lock: an end reported at once finds the entry there.
  shared_->watches[watch_->watch(fd, path)] = ReleasedRamDisk{mount, owner, bytes, false, {}};
  shared_->save();
}

void ReleasedRamDisks::watchUnlessWatched(int fd, const std::string& path,
                                          const MountIdentity& mount, uid_t owner,
                                          std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (entryOf(mount) != nullptr) return;
  // Does not go through watch(), which would lock the same non-recursive mutex again.
  shared_->watches[watch_->watch(fd, path)] = ReleasedRamDisk{mount, owner, bytes, false, {}};
  shared_->save();
}

void ReleasedRamDisks::resized(const MountIdentity& mount, std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (ReleasedRamDisk* entry = entryOf(mount)) {
    entry->bytes = bytes;
    shared_->save();
  }
}

void ReleasedRamDisks::detaching(const MountIdentity& mount, uid_t owner, std::uint64_t bytes,
                                 std::optional<std::uint64_t> bytesHeld) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  ReleasedRamDisk* entry = entryOf(mount);
  if (entry == nullptr) {
    // One below the lowest key, and below 0 in any case: keys -2, 1 and 5 give -3; keys 1 and 5,
    // or an empty map, give -1.
    const int unwatched =
        std::min(0, shared_->watches.empty() ? 0 : shared_->watches.begin()->first) - 1;
    entry = &(shared_->watches[unwatched] = ReleasedRamDisk{mount, owner, bytes, false, {}});
  }
  // Already detached (its unmount, then its leaving the table): what was
  // known then still holds.
  if (!entry->detached || bytesHeld) entry->held = bytesHeld;
  entry->detached = true;
  shared_->save();
}

void ReleasedRamDisks::undoDetach(const MountIdentity& mount) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  if (ReleasedRamDisk* entry = entryOf(mount)) {
    // The entry itself stays, even one without a watch, so that a later detaching() finds it
    // again.
    entry->detached = false;
    entry->held.reset();
    shared_->save();
  }
}

// accountOf runs with the mutex held, so it must not call back into this object.
ReleasedRamDisks::Held ReleasedRamDisks::heldBy(
    uid_t account, const std::function<uid_t(uid_t)>& accountOf) const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  Held held;
  for (const auto& [wd, entry] : shared_->watches) {
    if (!entry.detached || accountOf(entry.owner) != account) continue;
    // A disk of 16777216 bytes that held 8388608 counts as 8388608; with nothing known it counts
    // in full, and a figure above the size is cut to the size.
    held.bytes += std::min(entry.bytes, entry.held.value_or(entry.bytes));
    ++held.count;
  }
  return held;
}

}  // namespace kelvane::helper
