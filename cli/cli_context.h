// What a command that touches volumes works with: the registry, the volumes
// loaded from it, and the logger. Built once per invocation.
#pragma once

#include <memory>
#include <vector>

#include "cli/cli_logger.h"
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
};

}  // namespace kelvane::cli
