// Where kelvane finds rclone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/sync/rclone_runner.h"
#include "core/system/logger.h"

namespace kelvane::cli {

// RDM_RCLONE when set and not empty (used as it is), then the fixed places.
std::vector<std::string> rcloneCandidates();

// The first candidate that is an executable file.
std::optional<std::string> locateRClone();

// A runner for the located rclone, logging as "RCloneRunner" at
// `minSeverity`; with no rclone anywhere the command ends with the "rclone
// binary not found" line and status 7.
RCloneRunner makeRCloneRunner(LogSeverity minSeverity);

}  // namespace kelvane::cli
