// kelvane set REF [-s SIZE] [--[no-]save-on-unmount] [--[no-]mount-at-launch]
// [--[no-]periodic-sync] [--sync-interval MINUTES] [--[no-]checksum]:
// changes a registered volume's size and settings, only those given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/command_definition.h"

namespace kelvane::cli {

struct SetCommand {
  std::string ref;
  std::optional<std::string> size;
  // 1 turns the setting on, -1 off, 0 leaves it.
  int saveOnUnmount = 0;
  int mountAtLaunch = 0;
  int periodicSync = 0;
  int checksum = 0;
  std::optional<std::int64_t> syncInterval;
  bool debug = false;

  // Under the volume's lock and then the registry's. A new size takes
  // effect at once on a mounted tmpfs (through the helper, which refuses a
  // size below what it holds); a mounted disk image keeps its size, and the
  // command changes nothing. Prints what was set.
  void run() const;
};

extern const CommandDefinition kSetDefinition;

}  // namespace kelvane::cli
