// kelvane mount REF and kelvane unmount REF.
#pragma once

#include <string>

#include "cli/command_definition.h"

namespace kelvane::cli {

struct MountCommand {
  std::string ref;
  bool skipRestore = false;
  bool debug = false;

  // Mounts a fresh RAM disk over the volume's folder through the volume
  // service's mountRestoringSnapshot.
  void run() const;
};

struct UnmountCommand {
  std::string ref;
  bool skipSave = false;
  bool debug = false;

  // Unmounts the volume's RAM disk; its contents are discarded.
  void run() const;
};

extern const CommandDefinition kMountDefinition;
extern const CommandDefinition kUnmountDefinition;

}  // namespace kelvane::cli
