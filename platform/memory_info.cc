/*
 * Computes memory sizes in bytes with 64-bit arithmetic.
 */
#include "platform/memory_info.h"

#include <sys/sysinfo.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kelvane {

std::uint64_t memoryAndSwapBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) throw errnoError(errno, "sysinfo");
  // The totals count units of mem_unit bytes; 0 is taken as single bytes.
  const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return (std::uint64_t{info.totalram} + info.totalswap) * unit;
}

std::optional<std::uint64_t> megabytesInBytes(std::int64_t megabytes) {
  constexpr std::uint64_t kMiB = 1048576;
  if (megabytes < 0) return std::nullopt;
  const auto value = static_cast<std::uint64_t>(megabytes);
  // Dividing the limit tests for overflow without causing it: 17592186044415 (2^44 - 1) is the
  // largest value let through.
  if (value > UINT64_MAX / kMiB) return std::nullopt;
  return value * kMiB;
}

}  // namespace kelvane
