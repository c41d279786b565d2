// What the benchmarks share.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kelvane::bench {

// A new folder under the temporary folder, with home/ inside.
std::filesystem::path temporaryFolder();

// Starts the built KelvaneHelper on `socket`, its log discarded, and waits
// until the socket is there.
pid_t startHelper(const std::string& socket);
void stopHelper(pid_t helper);

}  // namespace kelvane::bench
