#include "helper/released_ram_disks.h"

#include <algorithm>

namespace kelvane::helper {

ReleasedRamDisks::ReleasedRamDisks() {
  watch_ = std::make_unique<SuperblockWatch>([mutex = mutex_, entries = entries_](int wd) {
    const std::lock_guard<std::mutex> lock(*mutex);
    entries->erase(wd);
  });
}

ReleasedRamDisks::Entry* ReleasedRamDisks::entryOf(const MountIdentity& mount) {
  for (auto& [wd, entry] : *entries_) {
    if (entry.mount == mount) return &entry;
  }
  return nullptr;
}

void ReleasedRamDisks::watch(int fd, const std::string& path, const MountIdentity& mount,
                             uid_t owner, std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(*mutex_);
  // Under the lock: an end reported at once finds the entry there.
  (*entries_)[watch_->watch(fd, path)] = Entry{mount, owner, bytes, false, std::nullopt};
}

void ReleasedRamDisks::watchUnlessWatched(int fd, const std::string& path,
                                          const MountIdentity& mount, uid_t owner,
                                          std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(*mutex_);
  if (entryOf(mount) == nullptr)
    (*entries_)[watch_->watch(fd, path)] = Entry{mount, owner, bytes, false, std::nullopt};
}

void ReleasedRamDisks::resized(const MountIdentity& mount, std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(*mutex_);
  if (Entry* entry = entryOf(mount)) entry->bytes = bytes;
}

void ReleasedRamDisks::detaching(const MountIdentity& mount,
                                 std::optional<std::uint64_t> bytesHeld) {
  const std::lock_guard<std::mutex> lock(*mutex_);
  if (Entry* entry = entryOf(mount)) {
    entry->detached = true;
    entry->held = bytesHeld;
  }
}

void ReleasedRamDisks::undoDetach(const MountIdentity& mount) {
  const std::lock_guard<std::mutex> lock(*mutex_);
  if (Entry* entry = entryOf(mount)) entry->detached = false;
}

std::uint64_t ReleasedRamDisks::heldBy(uid_t account,
                                       const std::function<uid_t(uid_t)>& accountOf) const {
  const std::lock_guard<std::mutex> lock(*mutex_);
  std::uint64_t bytes = 0;
  for (const auto& [wd, entry] : *entries_) {
    if (entry.detached && accountOf(entry.owner) == account)
      bytes += std::min(entry.bytes, entry.held.value_or(entry.bytes));
  }
  return bytes;
}

}  // namespace kelvane::helper
