// kelvane create PATH -s SIZE [options]: registers a folder and mounts a
// RAM disk over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_definition.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

// What --backend accepts. Only those this system can mount are offered
// (help, completion): the disk-image backends need the macOS tools.
inline const std::vector<std::string> kBackendNames = {"tmpfs", "apfs", "hfsplus"};
std::vector<std::string> offeredBackendNames();

// Ends the command, before anything is made, when `backend` cannot be
// mounted on this system.
void requireBackendHere(VolumeBackend backend);

struct CreateCommand {
  std::string path;
  std::string size;
  std::optional<std::string> name;  // kept even when empty
  VolumeBackend backend = VolumeBackend::tmpfs;
  bool saveOnUnmount = false;
  bool mountAtLaunch = false;
  bool periodicSync = false;
  bool nobrowse = true;
  bool checksum = true;            // syncUseChecksum
  std::int64_t syncInterval = 15;  // periodicSyncIntervalMinutes
  bool allowOtherOwner = false;    // root: over another user's folder (other_owners.h)

  // The folder is created when missing and must otherwise be empty (but for
  // system entries); root's must be root's unless allowOtherOwner. The registry is saved before
  // mounting; a failed mount takes the registration back and leaves the folder in place.
  void run() const;
};

// Ends the command unless `size` is one a RAM disk may have: a whole number
// of megabytes within this machine's memory and swap.
void requireSizeThatFits(const VolumeSize& size);

// The record create registers.
Volume newVolume(const CreateCommand& command, const VolumeSize& size, const std::string& path);

extern const CommandDefinition kCreateDefinition;

}  // namespace kelvane::cli
