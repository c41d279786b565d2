/*
 * Finds RAM disks that are still mounted but whose folder was moved, and points their volumes to
 * the new path, first in memory and then in the registry. The new place comes from the mount's
 * identity in the volume's record. A registry that cannot be changed does not stop the command.
 */
#include "cli/moved_volumes.h"

#include <algorithm>
#include <filesystem>

#include "cli/command_locks.h"
#include "cli/mount_records.h"
#include "cli/terminal.h"

namespace kelvane::cli {

void followMovedVolumes(CLIContext& context) {
  // A copy, so that the loop and the old path in the message do not depend on what applyMoves
  // changes in the context.
  const std::vector<Volume> volumes = context.volumes;
  for (const Volume& volume : volumes) {
    if (context.isMounted(volume)) continue;
    const auto now = movedMountPath(volume);
    if (!now) continue;
    // Another volume's place is that volume's, whatever is mounted there.
    if (std::any_of(volumes.begin(), volumes.end(),
                    [&](const Volume& v) { return v.mountPath() == *now; })) {
      continue;
    }
    // The volume keeps its name, and so its saves, when the folder's own
    // name changed.
    const bool named = volume.customName() && !volume.customName()->empty();
    // A volume shown as "work" whose folder is now "/b/play" gets "work" as its set name; moved to
    // "/b/work" it needs none.
    const bool renamed = std::filesystem::path(*now).filename().string() != volume.displayName();
    context.moves.insert_or_assign(
        volume.id().text(),
        CLIContext::Move{*now,
                         !named && renamed ? std::optional(volume.displayName()) : std::nullopt});
    context.applyMoves();
    const std::string head = "'" + volume.displayName() + "' moved with its folder from " +
                             volume.mountPath() + " to " + *now;
    std::string outcome = "; the registry now has the new path";
    try {
      if (context.registryUnreadable || context.registryVersion > VolumeRegistry::formatVersion) {
        // Joins the path of a failed lock, so a registry that is unreadable or of a newer format
        // is not overwritten.
        throw ExitStatus{kExitFailure};
      }
      const FileLock lock = lockRegistry(context, "follow", volume.displayName());
      context.saveVolumes();
    } catch (const ExitStatus&) {
      outcome = "; the registry could not be changed, so this command alone follows it";
    } catch (const std::exception& error) {
      outcome = "; the registry could not be changed (" + std::string(error.what()) +
                "), so this command alone follows it";
    }
    writeToStandardError("rdm: " + head + outcome + "\n");
  }
}

}  // namespace kelvane::cli
