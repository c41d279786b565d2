// How full a mounted file system is, and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

struct VolumeCapacity {
  std::int64_t totalBytes = 0;
  std::int64_t freeBytes = 0;  // 0...totalBytes when made by the probe

  // From raw file-system figures: nullopt when total < 1, free clamped into
  // 0...total.
  static std::optional<VolumeCapacity> fromFilesystemFigures(std::int64_t total, std::int64_t free);

  std::int64_t usedBytes() const { return totalBytes - freeBytes; }
  double usedFraction() const;           // 0 when total < 1
  std::int64_t usedPercent() const;      // rounded, halves away from zero; 0 when total < 1
  std::string usageDescription() const;  // "256 MB / 512 MB"

  bool operator==(const VolumeCapacity&) const = default;
};

// The unit follows `basis`, not `value`: below 1 GiB "%.0f MB" of value/2^20,
// else "%.1f GB" of value/2^30.
std::string formatBytes(std::int64_t value, std::int64_t basis);

namespace FilesystemCapacityProbe {
// The capacity of the file system holding `path`; nullopt when it cannot be
// read or reports no size. Never fails.
std::optional<VolumeCapacity> capacity(const std::string& path);
// Whether the file system holding `path` is read-only; false when it
// cannot be read. Never fails.
bool isReadOnly(const std::string& path);
}  // namespace FilesystemCapacityProbe

}  // namespace kelvane
