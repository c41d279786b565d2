#include "cli/delete_commands.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "cli/cli_context.h"
#include "cli/core_errors.h"
#include "cli/terminal.h"
#include "cli/volume_ref.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/sync_container_layout.h"
#include "platform/system_error.h"
#include "platform/trash.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

bool existsAt(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Unmounts (without saving) when mounted, unregisters every entry with the
// volume's id, and removes its sync container, ignoring failures there.
void unregister(CLIContext& context, const Volume& volume) {
  if (MountPointProbe::isMountPoint(volume.mountPath())) {
    runCoreStep([&] { context.service->unmount(volume); });
  }
  std::erase_if(context.volumes, [&](const Volume& v) { return v.id() == volume.id(); });
  context.saveVolumes();  // a RegistryError reaches the root: "Error: ..."
  const std::string container = SyncContainerLayout::containerPath(volume);
  std::error_code ignored;
  if (existsAt(container)) fs::remove_all(container, ignored);
}

}  // namespace

bool isYes(const std::string& answer) {
  std::string lower = answer;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "y" || lower == "yes";
}

void DeleteCommand::run() const {
  CLIContext context(debug);
  const Volume volume = requireRegisteredVolume(context, ref);
  if (!force) {
    writeAll(STDERR_FILENO, "Permanently delete " + volume.displayName() + " and its folder at " +
                                volume.mountPath() + "? [y/N] ");
    std::string answer;
    std::getline(std::cin, answer);  // end of input leaves it empty
    if (!isYes(answer)) failCommand("aborted");
  }
  unregister(context, volume);
  if (existsAt(volume.mountPath())) {
    std::error_code error;
    fs::remove_all(volume.mountPath(), error);
    if (error) {
      failCommand("failed to remove folder: " + errnoError(error.value(), "remove").description());
    }
  }
  printResult("deleted " + volume.displayName() + " (" + volume.mountPath() + ")");
}

void DeleteKeepFolderCommand::run() const {
  CLIContext context(debug);
  const Volume volume = requireRegisteredVolume(context, ref);
  unregister(context, volume);
  printResult("deleted " + volume.displayName() + " (folder kept at " + volume.mountPath() + ")");
}

void TrashCommand::run() const {
  CLIContext context(debug);
  const Volume volume = requireRegisteredVolume(context, ref);
  unregister(context, volume);
  if (!existsAt(volume.mountPath())) {
    printResult("trashed " + volume.displayName() + " (folder already absent)");
    return;
  }
  try {
    moveToTrash(volume.mountPath());
  } catch (const TrashError& error) {
    failCommand("failed to trash folder: " + error.description());
  }
  printResult("trashed " + volume.displayName() + " (" + volume.mountPath() + ")");
}

}  // namespace kelvane::cli
