// How much memory the machine has.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvane {

// Physical memory plus swap, in bytes (sysinfo): the most that RAM disks can
// ever hold together.
std::uint64_t memoryAndSwapBytes();

// `megabytes` MiB in bytes; nullopt when negative or when the product does
// not fit in 64 bits.
std::optional<std::uint64_t> megabytesInBytes(std::int64_t megabytes);

}  // namespace kelvane
