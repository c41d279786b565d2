// What the benchmarks share.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvane::bench {

// Starts the built KelvaneHelper on `socket`, its log discarded, and waits
// until the socket is there.
pid_t startHelper(const std::string& socket);
void stopHelper(pid_t helper);

}  // namespace kelvane::bench
