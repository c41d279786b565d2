// The volume record: one registered folder over which a RAM disk is mounted.
// Plain values; copying a Volume copies everything.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/volume/uuid.h"

namespace kelvane {

enum class SizeUnit { MB, GB };
inline constexpr SizeUnit kAllSizeUnits[] = {SizeUnit::MB, SizeUnit::GB};
std::string_view text(SizeUnit unit);                             // "MB", "GB"
std::optional<SizeUnit> sizeUnitFromText(std::string_view text);  // exact text only

enum class VolumeBackend { tmpfs, apfs, hfsplus };
inline constexpr VolumeBackend kAllVolumeBackends[] = {VolumeBackend::tmpfs, VolumeBackend::apfs,
                                                       VolumeBackend::hfsplus};
std::string_view text(VolumeBackend backend);  // "tmpfs", "apfs", "hfsplus"
// Exact text only; this is the form for the command line and for a backend
// stored on its own. The volume record reads its backend leniently.
std::optional<VolumeBackend> volumeBackendFromText(std::string_view text);

struct VolumeSize {
  std::int64_t value = 0;
  SizeUnit unit = SizeUnit::MB;

  bool operator==(const VolumeSize&) const = default;  // 1 GB != 1024 MB

  std::string displayText() const;  // "512 MB", "2 GB"
  // The size in MB (1 GB = 1024 MB); nullopt when that overflows 64 bits.
  std::optional<std::int64_t> sizeInMB() const;
};

struct VolumeOptions {
  bool mountAtLaunch = false;
  bool saveToDiskOnUnmount = false;
  bool nobrowse = false;
  bool disableSpotlight = false;
  bool disableFSEvents = false;
  bool periodicSyncEnabled = false;
  std::int64_t periodicSyncIntervalMinutes = 0;
  bool syncUpdateModtimeOnDestination = false;
  bool syncUseChecksum = false;

  bool operator==(const VolumeOptions&) const = default;
};

inline constexpr std::string_view kRamdiskURLPrefix = "ramdisk://";

// Invariants: mountPath is always normalizedPath'd (no trailing "/"), and
// isCaseSensitive is false whenever the backend is tmpfs.
class Volume {
 public:
  Volume(Uuid id, VolumeSize size, std::string mountPath, std::optional<std::string> customName,
         VolumeOptions options, std::optional<std::string> mountPathBookmark, VolumeBackend backend,
         bool isCaseSensitive);

  const Uuid& id() const { return id_; }
  const VolumeSize& size() const { return size_; }
  const std::string& mountPath() const { return mountPath_; }
  const std::optional<std::string>& customName() const { return customName_; }
  const VolumeOptions& options() const { return options_; }
  // Opaque bytes kept for other clients of the registry; never interpreted.
  const std::optional<std::string>& mountPathBookmark() const { return mountPathBookmark_; }
  VolumeBackend backend() const { return backend_; }
  bool isCaseSensitive() const { return isCaseSensitive_; }

  void setSize(VolumeSize size) { size_ = size; }
  void setMountPath(std::string_view path);  // stores the normalized form
  void setCustomName(std::optional<std::string> name) { customName_ = std::move(name); }
  void setOptions(VolumeOptions options) { options_ = options; }
  void setMountPathBookmark(std::optional<std::string> b) { mountPathBookmark_ = std::move(b); }
  void setBackend(VolumeBackend backend);
  void setCaseSensitive(bool flag);

  // The custom name when present and not empty, else the folder's base name.
  std::string displayName() const;
  // "ramdisk://" + displayName, unescaped.
  std::string ramdiskURL() const;

  bool operator==(const Volume&) const = default;

 private:
  Uuid id_;
  VolumeSize size_;
  std::string mountPath_;
  std::optional<std::string> customName_;
  VolumeOptions options_;
  std::optional<std::string> mountPathBookmark_;
  VolumeBackend backend_;
  bool isCaseSensitive_;
};

// Bookkeeping entries that macOS places at the root of a volume.
const std::set<std::string>& systemFileNames();
const std::set<std::string>& systemDirectoryNames();
const std::set<std::string>& systemEntryNames();
const std::vector<std::string>& systemEntryPrefixes();         // {".com.apple."}
const std::vector<std::string>& systemEntryExcludePatterns();  // {".com.apple.*"}
// Exact, case-sensitive test of an entry's name (not a path).
bool isSystemEntry(std::string_view name);

}  // namespace kelvane
