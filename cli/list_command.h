// kelvane list [--all] [--debug]: one row per registered volume.
#pragma once

#include <string>
#include <vector>

#include "cli/command_definition.h"
#include "cli/volume_state.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

struct ListCommand {
  bool all = false;
  bool debug = false;  // the global --debug option

  void run() const;
};

// The table of `list`: URL, SIZE, STATE (see stateText), MOUNT PATH, in
// registry order. Without `all`, only the volumes that are mounted now.
std::string renderVolumeList(const std::vector<Volume>& volumes, bool all,
                             const VolumeStateProbe& stateOf);

extern const CommandDefinition kListDefinition;

}  // namespace kelvane::cli
