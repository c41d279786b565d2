// kelvane mount REF | --at-launch and kelvane unmount REF | --all.
#pragma once

#include <string>

#include "cli/command_definition.h"

namespace kelvane::cli {

struct MountCommand {
  std::string ref;
  bool skipRestore = false;
  bool atLaunch = false;  // every mount-at-launch volume not mounted, instead of REF
  bool quiet = false;     // no progress line on a terminal
  bool debug = false;

  // Mounts a fresh RAM disk over the volume's folder through the volume
  // service's mountRestoringSnapshot. With atLaunch, one line per volume,
  // going on past a failure and then ending with status 1.
  void run() const;
};

struct UnmountCommand {
  std::string ref;
  bool skipSave = false;
  bool all = false;    // every mounted volume, instead of REF
  bool quiet = false;  // no progress line on a terminal
  bool debug = false;

  // Unmounts the volume's RAM disk, saving it first when the volume saves
  // to disk. With all, one line per volume, going on past a failure and
  // then ending with status 1.
  void run() const;
};

extern const CommandDefinition kMountDefinition;
extern const CommandDefinition kUnmountDefinition;

}  // namespace kelvane::cli
