// One kelvane at a time on each volume, and one at a time in the registry's
// read-modify-write. A command that finds the lock taken waits a moment,
// then ends with status 1 and nothing changed.
//
// Lock files (see platform/file_lock.h), below the support folder:
//   <support>/registry.lock       the registry's read-modify-write
//   <support>/locks/<UUID>.lock   a volume's mount, unmount, save, restore
//                                 and delete; removed when it is deleted
//
// Order: a command that needs both takes the volume's lock first. Only
// `create` takes them the other way round, for an id no one else knows yet.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "cli/cli_context.h"
#include "platform/file_lock.h"

namespace kelvane::cli {

// How long a command waits for another kelvane before it says busy.
inline constexpr std::chrono::milliseconds kBusyWait{3000};

struct LockedVolume {
  Volume volume;  // as the registry holds it now that the lock is taken
  FileLock lock;
};

// Takes `volume`'s lock for `command` (a subcommand name) and reloads the
// registry, since another command may have changed or removed the volume
// while this one waited. Ends the command with status 1 and
// "rdm: <name> is busy: another kelvane is working on it (<holder>)", or
// when the volume is no longer registered.
LockedVolume lockVolume(CLIContext& context, const Volume& volume, std::string_view command);

// `volume`'s lock if no one holds it now, for work that may as well be
// left to the next run (nullopt then, and on any error). Unlike lockVolume
// it neither waits nor reloads the registry.
std::optional<FileLock> tryLockVolume(const CLIContext& context, const Volume& volume,
                                      std::string_view command);

// The lock of a volume that is about to be registered, for `create`.
FileLock lockNewVolume(const CLIContext& context, const Volume& volume);

// Takes the registry's lock for `command` and reloads `context.volumes`
// under it. `name` is what a busy message calls the thing being changed.
FileLock lockRegistry(CLIContext& context, std::string_view command, std::string_view name);

// Removes a deleted volume's lock file; the caller holds the lock. Never fails.
void removeVolumeLockFile(const CLIContext& context, const Volume& volume);

}  // namespace kelvane::cli
