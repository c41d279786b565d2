/*
 * Holds the rules of the volume record: unit and backend names, size conversion, the two
 * invariants on mount path and case sensitivity, and the derived display name. The constructor and
 * the setters both apply the invariants, so the order of setter calls matters for case
 * sensitivity. The rest classifies names of system entries from fixed sets that are built on first
 * use and then shared.
 */
#include "core/volume/volume.h"

#include <limits>

#include "platform/path_text.h"

namespace kelvane {

std::string_view text(SizeUnit unit) {
  switch (unit) {
    case SizeUnit::MB:
      return "MB";
    case SizeUnit::GB:
      return "GB";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "MB";
}

std::optional<SizeUnit> sizeUnitFromText(std::string_view t) {
  // Searching through text() keeps reading and writing in step; a new unit must also be added to
  // kAllSizeUnits to be found here.
  for (SizeUnit unit : kAllSizeUnits) {
    if (text(unit) == t) return unit;
  }
  return std::nullopt;
}

std::string_view text(VolumeBackend backend) {
  switch (backend) {
    case VolumeBackend::tmpfs:
      return "tmpfs";
    case VolumeBackend::apfs:
      return "apfs";
    case VolumeBackend::hfsplus:
      return "hfsplus";
  }
  return "tmpfs";
}

std::optional<VolumeBackend> volumeBackendFromText(std::string_view t) {
  for (VolumeBackend backend : kAllVolumeBackends) {
    if (text(backend) == t) return backend;
  }
  return std::nullopt;
}

std::string VolumeSize::displayText() const {
  return std::to_string(value) + " " + std::string(text(unit));
}

std::optional<std::int64_t> VolumeSize::sizeInMB() const {
  if (unit == SizeUnit::MB) return value;
  std::int64_t mb;
  // 2 GB gives 2048. The builtin detects overflow without performing a signed multiplication that
  // would be undefined.
  if (__builtin_mul_overflow(value, std::int64_t{1024}, &mb)) return std::nullopt;
  return mb;
}

Volume::Volume(Uuid id, VolumeSize size, std::string mountPath,
               std::optional<std::string> customName, VolumeOptions options,
               std::optional<std::string> mountPathBookmark, VolumeBackend backend,
               bool isCaseSensitive)
    : id_(id),
      size_(size),
      mountPath_(normalizedPath(mountPath)),
      customName_(std::move(customName)),
      options_(options),
      mountPathBookmark_(std::move(mountPathBookmark)),
      backend_(backend),
      isCaseSensitive_(isCaseSensitive && backend != VolumeBackend::tmpfs) {}

void Volume::setMountPath(std::string_view path) { mountPath_ = normalizedPath(path); }

// Changing to tmpfs drops the case-sensitive flag for good; changing back to apfs later leaves it
// false.
void Volume::setBackend(VolumeBackend backend) {
  backend_ = backend;
  if (backend_ == VolumeBackend::tmpfs) isCaseSensitive_ = false;
}

// On tmpfs a true flag is silently ignored, so set the backend first when changing both.
void Volume::setCaseSensitive(bool flag) {
  isCaseSensitive_ = flag && backend_ != VolumeBackend::tmpfs;
}

// The sync container's folder name is built from this, so a new custom name, or a new mount path
// without one, leads to a different container.
std::string Volume::displayName() const {
  if (customName_ && !customName_->empty()) return *customName_;
  return lastPathComponent(mountPath_);
}

std::string Volume::ramdiskURL() const { return std::string(kRamdiskURLPrefix) + displayName(); }

const std::set<std::string>& systemFileNames() {
  static const std::set<std::string> names{".metadata_never_index", ".DS_Store",
                                           ".VolumeIcon.icns"};
  return names;
}

const std::set<std::string>& systemDirectoryNames() {
  static const std::set<std::string> names{".fseventsd", ".Trashes", ".Spotlight-V100"};
  return names;
}

const std::set<std::string>& systemEntryNames() {
  // The lambda merges both sets once, during the thread-safe initialization of the static.
  static const std::set<std::string> names = [] {
    std::set<std::string> all = systemFileNames();
    all.insert(systemDirectoryNames().begin(), systemDirectoryNames().end());
    return all;
  }();
  return names;
}

const std::vector<std::string>& systemEntryPrefixes() {
  static const std::vector<std::string> prefixes{".com.apple."};
  return prefixes;
}

// Glob counterpart of systemEntryPrefixes; keep the two lists in step, or isSystemEntry and users
// of the patterns will disagree.
const std::vector<std::string>& systemEntryExcludePatterns() {
  static const std::vector<std::string> patterns{".com.apple.*"};
  return patterns;
}

// The prefix ends in a dot, so ".com.apple.x" matches and ".com.apple" does not.
bool isSystemEntry(std::string_view name) {
  if (systemEntryNames().count(std::string(name))) return true;
  for (const auto& prefix : systemEntryPrefixes()) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace kelvane
