// kelvane list [--all] [--debug]: one row per registered volume.
#pragma once

#include <string>
#include <vector>

#include "cli/command_definition.h"
#include "cli/volume_state.h"
#include "core/system/mount_point_probe.h"
#include "core/system/volume_capacity.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

struct ListCommand {
  bool all = false;
  bool json = false;
  bool debug = false;  // the global --debug option

  void run() const;
};

// The table of `list`: URL, SIZE, STATE (see stateText), MOUNT PATH, in
// registry order. Without `all`, only the volumes that are mounted now.
std::string renderVolumeList(const std::vector<Volume>& volumes, bool all,
                             const VolumeStateProbe& stateOf);

// The JSON of `list --json`: an array, in registry order, of info's object
// for each volume shown (only the mounted ones without `all`), with its
// capacity where `capacityOf` has one.
std::string renderVolumeListJSON(
    const std::vector<Volume>& volumes, bool all, const VolumeStateProbe& stateOf,
    const std::function<std::optional<VolumeCapacity>(const Volume&)>& capacityOf);

extern const CommandDefinition kListDefinition;

}  // namespace kelvane::cli
