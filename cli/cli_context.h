// What a command that touches volumes works with: the registry, the volumes
// loaded from it, and the logger. Built once per invocation.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_logger.h"
#include "core/services/volume_service.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/volume.h"
#include "core/volume/volume_registry.h"

namespace kelvane::cli {

struct CLIContext {
  // Logs at every level with `debug`, else errors only. Loads the registry
  // from the default folder; a registry that cannot be read is logged (two
  // error lines) and taken as empty. Never fails and contacts nothing.
  explicit CLIContext(bool debug);

  std::shared_ptr<CLILogger> logger;
  VolumeRegistry registry;
  std::vector<Volume> volumes;  // a snapshot; commands edit it and save it back
  // Routes by backend: tmpfs through the helper (30-second limit), the
  // disk-image backends to their services. Contacts nothing until used.
  std::shared_ptr<VolumeService> service;
  // Whether a path is a mount point now; every command asks through here.
  MountPointTest isMountPoint = MountPointProbe::isMountPoint;
  // Whether a path holds a RAM disk the helper made for this user, whole.
  MountPointTest isOwnRAMDisk = MountPointProbe::isOwnRAMDisk;
  // Whether the volume's own RAM disk is mounted at its path: for tmpfs, a
  // RAM disk the helper made for this user (another user's there, or
  // anything else mounted there, is not it); for the disk-image backends,
  // any mount.
  bool isMounted(const Volume& volume) const;
  // Ends the command (status 1) when something other than the volume's RAM
  // disk is mounted at its path: a copy from it or into it, a freeze or an
  // unmount, or a removal of the folder through it, would take someone
  // else's mount for the volume's. `outcome` ends the line.
  void requireNoOtherMount(const Volume& volume, std::string_view outcome) const;
  // The registry file existed but could not be read. Saving `volumes` then
  // would replace every entry in it, so changing commands refuse to.
  bool registryUnreadable = false;
  // The registry file's format version: above VolumeRegistry::formatVersion
  // it was written by a newer kelvane, and is read without what this one
  // does not know (said once, as a warning), so changing commands refuse
  // to save it.
  std::int64_t registryVersion = VolumeRegistry::formatVersion;
  // Volumes whose RAM disk was found moved with its folder, by id: their
  // path now, and the name they keep when the folder's own name changed.
  // reloadVolumes() applies them to what the registry says
  // (moved_volumes.h); nothing else of the entry is taken from before.
  struct Move {
    std::string path;
    std::optional<std::string> keptName;
  };
  std::map<std::string, Move> moves;
  void applyMoves();

  // Reads the registry again into `volumes`, as the constructor does: for a
  // command that has just taken a lock and must see what others saved.
  void reloadVolumes();
  // Ends the command with an "rdm: " line and status 1 when the registry
  // could not be read, or was written by a newer kelvane, so that nothing
  // is changed on its behalf.
  void requireWritableRegistry() const;
  // Saves `volumes` after requireWritableRegistry(). Throws RegistryError
  // when the save fails.
  void saveVolumes() const;

 private:
  std::string newerRegistryText(std::int64_t version) const;
};

}  // namespace kelvane::cli
