#include "cli/moved_volumes.h"

#include <filesystem>

#include "cli/command_locks.h"
#include "cli/mount_records.h"
#include "cli/terminal.h"

namespace kelvane::cli {

namespace {

Volume movedTo(const Volume& volume, const std::string& path) {
  Volume moved = volume;
  const bool named = volume.customName() && !volume.customName()->empty();
  if (!named && std::filesystem::path(path).filename().string() != volume.displayName()) {
    moved.setCustomName(volume.displayName());
  }
  moved.setMountPath(path);
  return moved;
}

}  // namespace

void followMovedVolumes(CLIContext& context) {
  const std::vector<Volume> volumes = context.volumes;
  for (const Volume& volume : volumes) {
    if (context.isMountPoint(volume.mountPath())) continue;
    const auto now = movedMountPath(volume);
    if (!now) continue;
    const Volume moved = movedTo(volume, *now);
    context.movedVolumes.insert_or_assign(volume.id().text(), moved);
    const std::string head = "'" + volume.displayName() + "' moved with its folder from " +
                             volume.mountPath() + " to " + *now;
    std::string outcome = "; the registry now has the new path";
    try {
      if (context.registryUnreadable ||
          context.registryVersion > VolumeRegistry::formatVersion) {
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
