/*
 * Keeps kelvane processes apart with lock files under the registry's folder: one per volume, named
 * by its id, and one for the registry as a whole. Most entry points wait up to kBusyWait and end
 * the command when they get no lock. lockVolume and lockRegistry then reload the volumes, since
 * another process may have saved during the wait, so a command must take its lock before it edits
 * the list.
 */
#include "cli/command_locks.h"

#include <filesystem>

#include "cli/terminal.h"
#include "platform/system_error.h"
#include "platform/this_process.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

fs::path volumeLockFile(const CLIContext& context, const Volume& volume) {
  return context.registry.directoryPath() / "locks" / (volume.id().text() + ".lock");
}

FileLock lockOrFail(const fs::path& file, std::string_view command, std::string_view name) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) {
    failCommand("cannot create " + file.parent_path().string() + ": " +
                errnoError(error.value(), "mkdir").description());
  }
  std::optional<FileLock> lock;
  try {
    // The text tells others who holds the lock, for example "pid 4242: kelvane unmount".
    lock = FileLock::acquire(
        file, kBusyWait,
        "pid " + std::to_string(thisprocess::processId()) + ": kelvane " + std::string(command));
  } catch (const SystemError& e) {
    failCommand("cannot lock " + file.string() + ": " + e.description());
  }
  // No lock and no exception means the wait ran out; the holder is named only when the file yields
  // one.
  if (!lock) {
    const std::string holder = FileLock::holderOf(file);
    failCommand(std::string(name) + " is busy: another kelvane is working on it" +
                (holder.empty() ? "" : " (" + holder + ")"));
  }
  // The lock sits inside the optional, so it is not moved out on return without an explicit
  // std::move.
  return std::move(*lock);
}

}  // namespace

// Callers should go on with the returned volume, which comes from the reloaded list, as the
// settings in the argument may be out of date.
LockedVolume lockVolume(CLIContext& context, const Volume& volume, std::string_view command) {
  FileLock lock = lockOrFail(volumeLockFile(context, volume), command, volume.displayName());
  context.reloadVolumes();
  for (const Volume& v : context.volumes) {
    if (v.id() == volume.id()) return LockedVolume{v, std::move(lock)};
  }
  failCommand("'" + volume.displayName() +
              "' was removed from the registry by another kelvane while this one waited");
}

// Does not wait, and gives nullopt both when the lock is taken and when locking fails, so the
// caller cannot tell the two apart.
std::optional<FileLock> tryLockVolume(const CLIContext& context, const Volume& volume,
                                      std::string_view command) {
  std::error_code ignored;
  fs::create_directories(volumeLockFile(context, volume).parent_path(), ignored);
  try {
    return FileLock::acquire(
        volumeLockFile(context, volume), std::chrono::milliseconds(0),
        "pid " + std::to_string(thisprocess::processId()) + ": kelvane " + std::string(command));
  } catch (const SystemError&) {
    return std::nullopt;
  }
}

// Does not reload: lockVolume's search by id would end the command for a volume that is not
// registered yet.
FileLock lockNewVolume(const CLIContext& context, const Volume& volume) {
  return lockOrFail(volumeLockFile(context, volume), "create", volume.displayName());
}

FileLock lockRegistry(CLIContext& context, std::string_view command, std::string_view name) {
  FileLock lock = lockOrFail(context.registry.directoryPath() / "registry.lock", command, name);
  context.reloadVolumes();
  return lock;
}

void removeVolumeLockFile(const CLIContext& context, const Volume& volume) {
  std::error_code ignored;
  fs::remove(volumeLockFile(context, volume), ignored);
}

}  // namespace kelvane::cli
