/*
 * Changes the size and switches of one registered volume, in the registry and, for a size, on its
 * mounted RAM disk too. The arguments are checked before the context is built; then the volume is
 * locked and an edited copy of it is made. Under the registry lock the RAM disk is resized first
 * and the registry saved after it, and a failed save tries to take the resize back. The definition
 * at the end ties the command line to the object that does this.
 */
#include "cli/set_command.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>

#include "cli/cli_context.h"
#include "cli/command_locks.h"
#include "cli/create_command.h"
#include "cli/moved_volumes.h"
#include "cli/size_parser.h"
#include "cli/terminal.h"
#include "cli/unit_hint.h"
#include "cli/volume_ref.h"
#include "core/volume/registry_error.h"

namespace kelvane::cli {
namespace {

// Applies a change of a switch, and says it: "save-on-unmount on".
void change(int given, bool& setting, const char* name, std::string& said) {
  // Three-valued: 0 means the switch was not given, so the setting stays and nothing is said;
  // above 0 turns it on, below 0 off.
  if (given == 0) return;
  setting = given > 0;
  said += std::string(said.empty() ? "" : ", ") + name + (setting ? " on" : " off");
}

}  // namespace

void SetCommand::run() const {
  if (!size && saveOnUnmount == 0 && mountAtLaunch == 0 && periodicSync == 0 && checksum == 0 &&
      !syncInterval) {
    failCommand("set needs at least one setting to change (see 'kelvane set --help')", kExitUsage);
  }
  std::optional<VolumeSize> newSize;
  if (size) {
    newSize = SizeParser::parse(*size);  // "Error: ..." on failure
    requireSizeThatFits(*newSize);
  }
  CLIContext context(debug);
  followMovedVolumes(context);
  // Fails early, before the volume's lock is taken; the same check is repeated once the registry
  // lock is held.
  context.requireWritableRegistry();
  const LockedVolume locked = lockVolume(context, requireRegisteredVolume(context, ref), "set");
  // Stays unedited beside the working copy: the message takes the old size from it, and a failed
  // save resizes back to it.
  const Volume before = locked.volume;
  Volume volume = before;
  std::string said;
  if (newSize) {
    said = "size " + newSize->displayText();
    if (*newSize != before.size()) said += " (was " + before.size().displayText() + ")";
    volume.setSize(*newSize);
  }
  // Starts from the volume's present options, so that those not given keep their values.
  VolumeOptions options = volume.options();
  change(saveOnUnmount, options.saveToDiskOnUnmount, "save-on-unmount", said);
  change(mountAtLaunch, options.mountAtLaunch, "mount-at-launch", said);
  change(periodicSync, options.periodicSyncEnabled, "periodic-sync", said);
  if (syncInterval) {
    options.periodicSyncIntervalMinutes = *syncInterval;
    said += std::string(said.empty() ? "" : ", ") + "sync-interval " +
            std::to_string(*syncInterval) + " min";
  }
  change(checksum, options.syncUseChecksum, "checksum", said);
  volume.setOptions(options);

  // The registry is taken, and known to be writable, before the RAM disk
  // changes, so that a registry that cannot be saved rarely leaves the two
  // apart; when it does, the old size is given back.
  const FileLock registryLock = lockRegistry(context, "set", volume.displayName());
  context.requireWritableRegistry();
  // Asked even when the registry has the size already: a RAM disk left at
  // another size by a set that failed half-way gets it again.
  const bool resize = newSize && context.isMounted(volume);
  // A refused resize ends the command only when the size differs from the registered one: a disk
  // image given the size it already has passes, and its other settings are still saved.
  if (resize && !context.service->resize(volume, *newSize) && *newSize != before.size()) {
    failCommand("'" + volume.displayName() + "' is a disk image, whose size is fixed while it is " +
                "mounted; unmount it first, then set its size");
  }
  // Until here only the local copy was edited; the entry with the same id in the context must take
  // it before the save.
  for (Volume& v : context.volumes) {
    if (v.id() == volume.id()) v = volume;
  }
  try {
    context.saveVolumes();
  } catch (const RegistryError& error) {
    std::string outcome = "; nothing was changed";
    if (resize) {
      // An exception here is caught so that the failed save is still what the command reports,
      // along with the size the RAM disk was left at.
      try {
        context.service->resize(before, before.size());
      } catch (const std::exception&) {
        outcome = "; the RAM disk keeps its new size of " + newSize->displayText();
      }
    }
    failCommand("failed to save registry: " + error.description() + outcome);
  }
  // Reached only after a successful save, and only for a switch turned on; turning one off prints
  // no hint.
  if (mountAtLaunch > 0 || periodicSync > 0) printUnitHint(volume);
  printResult("set " + volume.displayName() + ": " + said);
}

const CommandDefinition kSetDefinition{
    "set", "Change a volume's size or settings.",
    "Looks up the volume in registry.json (by path or ramdisk://name) and\n"
    "changes the settings given, and only those.\n"
    "\n"
    "A new size takes effect at once on a mounted tmpfs RAM disk, which\n"
    "keeps its content; it cannot be smaller than what the RAM disk holds.\n"
    "\n"
    "--no-checksum makes saves and restores compare sizes and times only,\n"
    "which is much faster on large trees; a file changed without a change\n"
    "of its size or time is then not copied.",
    [](CLI::App& app) -> std::function<void()> {
      // Parsing fills these objects after this function has returned, so they are shared with the
      // returned closure, which keeps them alive until the command runs.
      auto command = std::make_shared<SetCommand>();
      auto interval = std::make_shared<std::int64_t>(0);
      addVolumeArguments(app, command->ref, command->debug);
      app.add_option("-s,--size", command->size, "New capacity (e.g. 512MB, 1GB).");
      addChange(app, "save-on-unmount", command->saveOnUnmount, kSaveOnUnmountHelp);
      addChange(app, "mount-at-launch", command->mountAtLaunch, kMountAtLaunchHelp);
      addChange(app, "periodic-sync", command->periodicSync, kPeriodicSyncHelp);
      CLI::Option* intervalOption = addSyncInterval(app, *interval);
      addChange(app, "checksum", command->checksum, kChecksumHelp);
      return [command, interval, intervalOption] {
        // The bound integer alone cannot show whether the option was given, so its count decides;
        // otherwise an absent option would overwrite the registered interval with 0.
        if (intervalOption->count() > 0) command->syncInterval = *interval;
        command->run();
      };
    }};

}  // namespace kelvane::cli
