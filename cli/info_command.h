// kelvane info REF [--json] [--debug]: everything about one volume.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/command_definition.h"
#include "cli/volume_state.h"
#include "core/system/volume_capacity.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

struct InfoCommand {
  std::string ref;
  bool json = false;
  bool debug = false;  // the global --debug option

  void run() const;
};

// The two-column FIELD/VALUE table. The usage and free rows appear only with
// a capacity, the sync-interval row only when periodic sync is on, the
// restore row only when a restore is incomplete.
std::string renderInfoTable(const Volume& volume, const VolumeState& state,
                            const std::optional<VolumeCapacity>& capacity);

// The JSON object for scripts, with the table's fields as keys (and the
// registry's names for the options); "capacity" only with a capacity.
// "restoreIncomplete" and "folderBehindSnapshot" are always there.
nlohmann::json infoJSON(const Volume& volume, const VolumeState& state,
                        const std::optional<VolumeCapacity>& capacity);
std::string renderInfoJSON(const Volume& volume, const VolumeState& state,
                           const std::optional<VolumeCapacity>& capacity);

extern const CommandDefinition kInfoDefinition;

}  // namespace kelvane::cli
