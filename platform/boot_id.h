// The kernel's id of the running boot: a random UUID text chosen at each
// boot, the same for every process until the next one.
#pragma once

#include <string>

namespace kelvane {

// /proc/sys/kernel/random/boot_id without its line feed; "" when it cannot
// be read, which matches no recorded boot.
std::string currentBootID();

}  // namespace kelvane
