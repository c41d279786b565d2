// The one line that says why an rclone copy failed, built from what its
// log names (RCloneReport): a full disk, with the disk and the room the
// copy needs, else the first file it could not copy and why, else its last
// word; then where rclone's whole output is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/sync/rclone_runner.h"

namespace kelvane {

// "exit code N", then ": " and the cause when the log tells one, then
// "; rclone's output is in LOG" when the run kept a log.
std::string rcloneFailureReason(int status, const RCloneReport& report, const std::string& source,
                                const std::string& destination,
                                const std::optional<std::filesystem::path>& errorLog);

}  // namespace kelvane
