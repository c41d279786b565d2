/*
 * Loads the volume registry into an in-memory list, wires up the services that act on it, and
 * guards what may be written back. Reading is lenient and writing strict: a registry that is
 * unreadable or newer still leaves a usable list, but sets state that saveVolumes() checks before
 * it replaces the file. Recorded moves are laid over the list after each successful load, so the
 * paths that the mount checks probe are the current ones.
 */
#include "cli/cli_context.h"

#include "cli/mount_records.h"
#include "cli/terminal.h"
#include "core/services/disk_image_service.h"
#include "core/services/xpc_transport.h"
#include "core/services/xpc_volume_service.h"
#include "protocol/helper_identity.h"

namespace kelvane::cli {

// The registry's error callback holds its own shared pointer to the logger, not `this`. It relies
// on `logger` being declared, and so initialised, before `registry`.
CLIContext::CLIContext(bool debug)
    : logger(std::make_shared<CLILogger>("rdm", debug ? LogSeverity::debug : LogSeverity::error)),
      registry(VolumeRegistry::defaultDirectory(),
               [logger = logger](const RegistryError& error, const std::string& operation,
                                 const std::string& filePath) {
                 logger->error("registry " + operation + " failed at " + filePath + ": " +
                               error.description());
               }) {
  reloadVolumes();
  auto transport = std::make_shared<LiveXPCTransport>(
      LiveXPCTransport::forService(HelperIdentity::machServiceName(), 30.0));
  if (debug) transport->traceTo(logger->scoped("helper"));
  auto runner = std::make_shared<SystemProcessRunner>();
  service = std::make_shared<BackendRoutingVolumeService>(
      std::make_shared<XPCVolumeService>(transport),
      std::make_shared<APFSVolumeService>(runner, isMountPoint),
      std::make_shared<HFSPlusVolumeService>(runner, isMountPoint));
}

void CLIContext::reloadVolumes() {
  registryUnreadable = false;
  try {
    VolumeRegistry::Loaded loaded = registry.loadWithVersion();
    volumes = std::move(loaded.volumes);
    if (loaded.version > VolumeRegistry::formatVersion &&
        registryVersion == VolumeRegistry::formatVersion) {
      writeToStandardError("rdm: warning: " + newerRegistryText(loaded.version) +
                           "; it is read without what this kelvane does not know\n");
    }
    // Stored only after the test above, which needs the previous load's version. If the known
    // version were 3 and the file's 4, the first load would warn and store 4, and a later reload
    // would stay silent.
    registryVersion = loaded.version;
    applyMoves();
    logger->debug("loaded " + std::to_string(volumes.size()) + " volume(s) from " +
                  registry.filePath().string());
  } catch (const RegistryError& error) {
    logger->error("Failed to load registry: " + error.description() +
                  ". Starting with empty list.");
    // Drops what an earlier load left as well, so a failed reload does not leave stale volumes to
    // act on. registryVersion keeps its last value.
    volumes.clear();
    registryUnreadable = true;
  }
}

std::string CLIContext::newerRegistryText(std::int64_t version) const {
  return "the registry at " + registry.filePath().string() + " was written by a newer kelvane " +
         "(format version " + std::to_string(version) + "; this one knows version " +
         std::to_string(VolumeRegistry::formatVersion) + ")";
}

void CLIContext::applyMoves() {
  for (Volume& volume : volumes) {
    const auto move = moves.find(volume.id().text());
    if (move == moves.end()) continue;
    // A custom name that is already set wins over the kept one; an empty one counts as none.
    if (move->second.keptName && !(volume.customName() && !volume.customName()->empty())) {
      volume.setCustomName(move->second.keptName);
    }
    // Changes only the list in memory; the new path reaches the registry file with the next
    // saveVolumes().
    volume.setMountPath(move->second.path);
  }
}

bool CLIContext::isMounted(const Volume& volume) const {
  if (volume.backend() != VolumeBackend::tmpfs) return isMountPoint(volume.mountPath());
  // Another RAM disk of the user's at the path is not this volume's: its
  // folder and another volume's may have been swapped.
  return isOwnRAMDisk(volume.mountPath()) && !recordNamesAnotherMount(volume, volumes);
}

// Passes when the volume's own disk is mounted or when nothing is. For the disk-image backends any
// mount counts as the volume's own, so this refuses only tmpfs volumes.
void CLIContext::requireNoOtherMount(const Volume& volume, std::string_view outcome) const {
  if (isMounted(volume) || !isMountPoint(volume.mountPath())) return;
  failCommand("'" + volume.displayName() + "': what is mounted at " + volume.mountPath() +
              " is not its RAM disk (another user's, or something else mounted there); " +
              std::string(outcome));
}

void CLIContext::requireWritableRegistry() const {
  if (registryVersion > VolumeRegistry::formatVersion) {
    failCommand(newerRegistryText(registryVersion) +
                "; refusing to change it, since saving it would drop what this one does not "
                "know: use the newer kelvane, nothing was changed");
  }
  if (registryUnreadable) {
    failCommand("the registry at " + registry.filePath().string() +
                " could not be read; refusing to overwrite it (repair or move the file first)");
  }
}

void CLIContext::saveVolumes() const {
  requireWritableRegistry();
  registry.save(volumes);
}

}  // namespace kelvane::cli
