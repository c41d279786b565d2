// Whether the helper may read the files that macOS guards with Full Disk
// Access. It tries to open the sentinels in order: the first one that opens
// grants, the first that is denied (EPERM, EACCES) refuses, a missing one or
// an unexpected error moves on to the next.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol/helper_protocol.h"

namespace kelvane::helper {

// Absolute paths, in the order they are tried.
const std::vector<std::string>& fullDiskAccessSentinels();

// Opens `path` read-only and closes it again: 0, or the errno of the open.
using OpenForReading = std::function<int(const std::string& path)>;
int openForReading(const std::string& path);

// (granted, absent) when a sentinel decided; (false, "Full Disk Access probe
// could not reach any sentinel path.") when none did.
protocol::ProbeReply probeFullDiskAccess(const std::vector<std::string>& sentinels,
                                         const OpenForReading& open = openForReading);

}  // namespace kelvane::helper
