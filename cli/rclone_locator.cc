/*
 * Searches the candidate paths afresh on each call and binds the first executable rclone to one
 * volume's sync container.
 */
#include "cli/rclone_locator.h"

#include <cstdlib>
#include <filesystem>

#include "cli/cli_logger.h"
#include "cli/core_errors.h"
#include "cli/terminal.h"
#include "core/volume/sync_container_layout.h"
#include "platform/file_status.h"
#include "protocol/platform_texts.h"

namespace kelvane::cli {
std::vector<std::string> rcloneCandidates() {
  std::vector<std::string> candidates;
  if (const char* override = std::getenv("RDM_RCLONE"); override != nullptr && *override != '\0') {
    candidates.push_back(override);
  }
  for (const char* path :
       {"/Applications/Kelvane.app/Contents/MacOS/rclone", "/opt/homebrew/bin/rclone",
        "/usr/local/bin/rclone", "/usr/bin/rclone"}) {
    candidates.push_back(path);
  }
  return candidates;
}

std::optional<std::string> locateRClone() {
  // An RDM_RCLONE that is not an executable file is passed over silently, and the fixed places are
  // tried next.
  for (const auto& candidate : rcloneCandidates()) {
    if (filestatus::isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

RCloneRunner makeRCloneRunner(LogSeverity minSeverity, const Volume& volume) {
  auto executable = locateRClone();
  if (!executable) {
    // Ends the command, so `*executable` below never reads an empty optional.
    failCommand(PlatformTexts::rcloneMissing().onLinux, kExitRCloneMissing);
  }
  return RCloneRunner(
      *executable,
      [](const std::string& path) {
        // With an error code, a path that cannot be examined counts as absent instead of throwing.
        std::error_code error;
        return std::filesystem::exists(path, error);
      },
      CLILogger("RCloneRunner", minSeverity),
      [container = SyncContainerLayout::containerPath(volume)](const std::string&,
                                                               const std::string&) {
        // Captured by value, so this callback does not need `volume` to stay alive.
        return std::optional<std::filesystem::path>(container);
      });
}

}  // namespace kelvane::cli
