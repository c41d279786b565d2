// Where kelvane finds rclone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/sync/rclone_runner.h"
#include "core/system/logger.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

// RDM_RCLONE when set and not empty (used as it is), then the fixed places.
std::vector<std::string> rcloneCandidates();

// The first candidate that is an executable file.
std::optional<std::string> locateRClone();

// A runner for the located rclone that copies for `volume`, logging as
// "RCloneRunner" at `minSeverity` and keeping rclone's log files in the
// volume's sync container; with no rclone anywhere the command ends with
// the "rclone binary not found" line and status 7.
RCloneRunner makeRCloneRunner(LogSeverity minSeverity, const Volume& volume);

}  // namespace kelvane::cli
