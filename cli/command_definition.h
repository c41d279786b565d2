// One subcommand of kelvane as the root command sees it, and the argument
// declarations that several commands share.
#pragma once

#include <cstdint>

#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace kelvane::cli {

// An entry of kelvane's command table. The help shows `abstract` in the
// root's listing and `discussion` (when not empty) after the command's own
// options.
struct CommandDefinition {
  const char* name;
  const char* abstract;
  const char* discussion;
  // Declares the command's arguments and flags on `command`, bound to a
  // command object owned by the returned function, which runs it once the
  // arguments are parsed.
  std::function<void()> (*declare)(CLI::App& command);
};

// The options of `command` and of its option groups, positionals included:
// what its help lists.
std::vector<const CLI::Option*> allOptions(const CLI::App& command);

// --debug, in the "Global options" group.
void addGlobalOptions(CLI::App& command, bool& debug);

// REF (a mount path or ramdisk://name), required, and the global options:
// what every command that acts on one registered volume takes. Returns REF.
CLI::Option* addVolumeArguments(CLI::App& command, std::string& ref, bool& debug);

// --NAME, which stands in for the required option `ref`: once given, `ref`
// is no longer required (the command itself refuses both at once).
void addStandInFlag(CLI::App& command, CLI::Option* ref, const std::string& name, bool& value,
                    const std::string& help);

// The volume settings that create and set share.
inline constexpr const char* kChecksumHelp =
    "Compare file contents, not only sizes and times, when saving and restoring (slower).";
inline constexpr const char* kSaveOnUnmountHelp =
    "Save the RAM disk into the on-disk folder on unmount, and restore it on mount.";
inline constexpr const char* kMountAtLaunchHelp =
    "Mount this volume when its owner's session starts (root's: at boot), through "
    "kelvane-session.service.";
inline constexpr const char* kPeriodicSyncHelp =
    "Save the volume every --sync-interval minutes while it is mounted, through "
    "kelvane-sync.timer.";
// --sync-interval MINUTES: how often periodic sync saves, at least 1.
CLI::Option* addSyncInterval(CLI::App& command, std::int64_t& minutes);

// --NAME and its inversion --no-NAME; the last one given wins. `value`'s
// value now is the default, which the command's help shows.
CLI::Option* addSwitch(CLI::App& command, const std::string& name, bool& value,
                       const std::string& help);

// --NAME and --no-NAME for a setting that changes only when given: `change`
// becomes 1 or -1 (the last one given wins), and stays 0 otherwise.
void addChange(CLI::App& command, const std::string& name, int& change, const std::string& help);

}  // namespace kelvane::cli
