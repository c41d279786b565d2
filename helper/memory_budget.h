// How much memory the RAM disks of one user may take together. Each RAM
// disk alone fitting in memory and swap is not enough: one user with many
// would take the whole machine. By default a user may have half of memory
// plus swap (what /dev/shm allows by default); root may set another share
// in the helper's configuration file:
//
//   # /etc/kelvane/helper.conf
//   # The most memory the RAM disks of one user may take together, in MB.
//   user-ram-disks-mb = 8192
//
// 0 lets users have no RAM disks. Blank lines and lines starting with "#"
// are ignored; so is the whole file unless it is root's and writable by
// root alone. A file that does not parse lets users have none, until it is
// mended: root meant some other budget than the default. Read at every mount and
// resize, so a change takes effect at once. Root's own RAM disks together
// stay within memory plus swap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::helper {

inline constexpr const char* kDefaultConfigFile = "/etc/kelvane/helper.conf";
inline constexpr const char* kUserBudgetKey = "user-ram-disks-mb";

struct MemoryBudget {
  std::uint64_t bytes = 0;
  // How it was set: "half of this machine's memory and swap", "set in
  // /etc/kelvane/helper.conf", "this machine's memory and swap".
  std::string source;
};

// The budget of `uid`'s RAM disks, for a machine of `memoryAndSwap` bytes,
// as `configFile` sets it. A line that does not parse is logged, and the
// budget is 0.
MemoryBudget memoryBudgetFor(uid_t uid, std::uint64_t memoryAndSwap,
                             const std::filesystem::path& configFile);

// The key's value in the configuration text, in MB; nullopt when absent.
// Throws std::invalid_argument naming the line when a line is malformed.
std::optional<std::uint64_t> userBudgetMBIn(const std::string& text);

}  // namespace kelvane::helper
