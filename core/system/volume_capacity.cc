/*
 * Turns a file system's block counts into byte counts, and those into a used share and a text.
 * capacity multiplies through bytes, then fromFilesystemFigures refuses an empty total and limits
 * the free part. The probe functions read the figures anew on each call.
 */
#include "core/system/volume_capacity.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/file_status.h"

namespace kelvane {
namespace {

constexpr std::int64_t kMiB = 1048576;
constexpr std::int64_t kGiB = 1073741824;

// blocks × block size, saturated at the largest signed 64-bit value.
std::int64_t bytes(unsigned long long blocks, unsigned long long blockSize) {
  // Two tests are needed: a product can fit 64 unsigned bits and still exceed the signed maximum.
  unsigned long long product;
  if (__builtin_mul_overflow(blocks, blockSize, &product) ||
      product > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(product);
}

}  // namespace

std::optional<VolumeCapacity> VolumeCapacity::fromFilesystemFigures(std::int64_t total,
                                                                    std::int64_t free) {
  if (total < 1) return std::nullopt;
  // Clamping keeps usedBytes within 0...total: with total 100 and free 120, free becomes 100 and
  // used 0.
  return VolumeCapacity{total, std::clamp<std::int64_t>(free, 0, total)};
}

double VolumeCapacity::usedFraction() const {
  // A default-constructed value has a total of 0, which must not reach the division.
  if (totalBytes < 1) return 0;
  return static_cast<double>(usedBytes()) / static_cast<double>(totalBytes);
}

std::int64_t VolumeCapacity::usedPercent() const {
  if (totalBytes < 1) return 0;
  // Working in double avoids integer overflow from the factor 100. With 1 of 8 bytes used, 12.5
  // rounds to 13.
  return std::llround(static_cast<double>(usedBytes()) / static_cast<double>(totalBytes) * 100.0);
}

std::string VolumeCapacity::usageDescription() const {
  // The total is the basis for both numbers, so they share a unit: 512 MiB used of 2 GiB reads
  // "0.5 GB / 2.0 GB".
  return formatBytes(usedBytes(), totalBytes) + " / " + formatBytes(totalBytes, totalBytes);
}

std::string formatBytes(std::int64_t value, std::int64_t basis) {
  char text[64];
  if (basis < kGiB) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(value) / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(value) / kGiB);
  }
  return text;
}

std::optional<VolumeCapacity> FilesystemCapacityProbe::capacity(const std::string& path) {
  const auto figures = filestatus::fileSystemFigures(path);
  if (!figures) return std::nullopt;
  return VolumeCapacity::fromFilesystemFigures(bytes(figures->blocks, figures->blockSize),
                                               bytes(figures->availableBlocks, figures->blockSize));
}

bool FilesystemCapacityProbe::isReadOnly(const std::string& path) {
  const auto figures = filestatus::fileSystemFigures(path);
  return figures && figures->readOnly;
}

}  // namespace kelvane
