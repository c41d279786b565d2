#include "cli/create_command.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <memory>

#include "cli/cli_context.h"
#include "cli/command_locks.h"
#include "cli/core_errors.h"
#include "cli/mount_records.h"
#include "cli/other_owners.h"
#include "cli/size_parser.h"
#include "cli/terminal.h"
#include "cli/unit_hint.h"
#include "cli/volume_ref.h"
#include "core/services/disk_image_service.h"
#include "core/services/helper_error.h"
#include "core/services/xpc_volume_service.h"
#include "platform/memory_info.h"
#include "platform/mount_system.h"
#include "platform/system_error.h"
#include "platform/this_process.h"
#include "platform/user_folders.h"
#include "protocol/system_tree_check.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

// Creates the folder, or checks that the one there may be mounted over.
void prepareFolder(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    // Root's folders are made through no link: where others may make
    // folders (a sticky /tmp) one could have become a link to elsewhere
    // since it was looked at.
    if (thisprocess::realUserId() == 0) {
      try {
        pinDirectory(path, /*createMissing=*/true);
      } catch (const SystemError& e) {
        failCommand("failed to create '" + path + "': " + e.description());
      }
      return;
    }
    fs::create_directories(path, error);
    if (error) {
      failCommand("failed to create '" + path +
                  "': " + errnoError(error.value(), "mkdir").description());
    }
    return;
  }
  if (fs::is_directory(status)) {
    // A folder that cannot be listed counts as empty.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      if (!isSystemEntry(it->path().filename().string())) {
        failCommand("'" + path + "' is not empty; refusing to mount over existing data");
      }
    }
    return;
  }
  failCommand("'" + path + "' exists and is not a directory");
}

// The folder that `path` names, when a new volume may be made there: not
// registered yet, not a ramdisk:// reference, not the system's, not a mount
// point. Ends the command otherwise.
std::string freeFolder(CLIContext& context, const std::string& path) {
  const ResolvedRef resolved = VolumeRef::resolve(path, context.volumes);
  if (const auto* r = std::get_if<RegisteredRef>(&resolved)) {
    failCommand("a volume is already registered for '" + path + "' (" + r->volume.mountPath() +
                ")");
  }
  if (const auto* u = std::get_if<UnknownRef>(&resolved)) {
    failCommand("'" + u->originalRef + "' is a ramdisk:// reference but no matching volume exists");
  }
  const std::string folder = std::get<FreePathRef>(resolved).path;
  // Before anything looks at the folder: / and /proc are mount points, and
  // /usr is not empty, but what the user needs to hear is that they are the
  // system's.
  if (SystemTreeCheck::isSystemTree(
          folder, thisprocess::realUserId(),
          userfolders::userNameOf(thisprocess::realUserId()).value_or(""))) {
    throw HelperError(HelperError::ReservedLocation{SystemTreeCheck::message(folder)});
  }
  if (context.isMountPoint(folder)) {
    failCommand("'" + folder + "' is already an active mount point");
  }
  return folder;
}

std::string backendHelp() {
  std::string help = "Storage backend: tmpfs, whose size is a limit, not a reservation.";
  if (DiskImageServiceBase::toolsPresent()) {
    help += " apfs or hfsplus: a disk image of that fixed size, made with hdiutil.";
  }
  return help;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// After a failed mount: the entry goes again, with its lock file.
void takeBackRegistration(CLIContext& context, const Volume& volume) {
  try {
    const FileLock registryLock = lockRegistry(context, "create", volume.displayName());
    std::erase_if(context.volumes, [&](const Volume& v) { return v.id() == volume.id(); });
    context.saveVolumes();
    removeVolumeLockFile(context, volume);
  } catch (const RegistryError&) {
    // The reporter has logged it; the mount failure is what the user needs.
  }
}

}  // namespace

std::vector<std::string> offeredBackendNames() {
  if (DiskImageServiceBase::toolsPresent()) return kBackendNames;
  return {std::string(text(VolumeBackend::tmpfs))};
}

void requireBackendHere(VolumeBackend backend) {
  if (backend == VolumeBackend::tmpfs || DiskImageServiceBase::toolsPresent()) return;
  failCommand("--backend " + std::string(text(backend)) +
              " needs the macOS disk-image tools (hdiutil, diskutil), which this system does not "
              "have; nothing was made. Use --backend tmpfs (the default) here.");
}

// A RAM disk larger than memory and swap could never be filled; the helper
// refuses one, and a size that does not fit in 64 bits is no size at all.
void requireSizeThatFits(const VolumeSize& size) {
  const auto bytes = size.sizeInMB() ? megabytesInBytes(*size.sizeInMB()) : std::nullopt;
  if (!bytes) failCommand(VolumeSizeError(size).description());
  const std::uint64_t available = memoryAndSwapBytes();
  if (*bytes > available) {
    failCommand("The size " + size.displayText() +
                " is larger than this machine's memory and swap (" +
                std::to_string(available / 1048576) + " MB).");
  }
}

Volume newVolume(const CreateCommand& c, const VolumeSize& size, const std::string& path) {
  VolumeOptions options;
  options.mountAtLaunch = c.mountAtLaunch;
  options.saveToDiskOnUnmount = c.saveOnUnmount;
  options.nobrowse = c.nobrowse;
  options.periodicSyncEnabled = c.periodicSync;
  options.periodicSyncIntervalMinutes = c.syncInterval;
  options.syncUpdateModtimeOnDestination = true;
  options.syncUseChecksum = c.checksum;
  return Volume(Uuid::random(), size, path, c.name, options, std::nullopt, c.backend, false);
}

void CreateCommand::run() const {
  requireBackendHere(backend);
  const VolumeSize parsedSize = SizeParser::parse(size);  // "Error: ..." on failure
  requireSizeThatFits(parsedSize);
  CLIContext context(/*debug=*/false);
  context.requireWritableRegistry();

  // The registry's lock is held from the check that the folder is free to
  // the save that registers it, so that two creates cannot both register it,
  // nor one overwrite the other's entry.
  std::optional<FileLock> registryLock = lockRegistry(context, "create", name.value_or(path));
  context.requireWritableRegistry();
  const std::string folder = freeFolder(context, path);
  // Who else controls the folder cannot be allowed when no one can tell.
  // Looked at again once made: where others may make folders too (a
  // sticky /tmp), one of theirs may be what is there by then.
  const bool root = thisprocess::realUserId() == 0;
  const auto requireAllowed = [&] {
    const std::optional<OtherOwner> other = root ? otherOwnerOf(folder) : std::nullopt;
    if (other && (!allowOtherOwner || other->key == "unknown")) {
      requireOwnFolder(folder, std::nullopt, /*creating=*/true);
    }
    return other;
  };
  requireAllowed();
  prepareFolder(folder);
  const std::optional<OtherOwner> other = requireAllowed();

  const Volume volume = newVolume(*this, parsedSize, folder);
  if (other) {  // allowed, since requireAllowed let it pass
    try {
      cli::allowOtherOwner(volume, *other);
    } catch (const SystemError& error) {
      failCommand("cannot keep the choice to mount over another user's folder: " +
                  error.description());
    }
  }
  // Taken before the entry is visible, so no other command works on the
  // volume until its mount has succeeded or its entry is gone again.
  const FileLock volumeLock = lockNewVolume(context, volume);
  context.volumes.push_back(volume);
  try {
    context.saveVolumes();
  } catch (const RegistryError& error) {
    failCommand("failed to save registry: " + error.description());
  }
  registryLock.reset();

  const MountRecording recording(context, volume);
  try {
    context.service->mount(volume);
  } catch (const std::exception& error) {
    takeBackRegistration(context, volume);
    failCommand(error.what(), ownExitStatus(error).value_or(kExitFailure));
  }
  recording.mounted();
  printResult("created " + volume.ramdiskURL() + " mounted at " + volume.mountPath() + " (" +
              volume.size().displayText() + ")");
  if (mountAtLaunch || periodicSync) printUnitHint(volume);
}

const CommandDefinition kCreateDefinition{
    "create", "Create a new RAM disk and mount it.",
    "Registers a new volume in registry.json and mounts a RAM disk over\n"
    "the given path: a tmpfs, made by the helper KelvaneHelper(8), whose\n"
    "size is a limit (memory is used as files fill it). The folder is\n"
    "created if it does not yet exist; it must be empty when not yet a\n"
    "mount point.\n"
    "\n"
    "Defaults:\n"
    "  save-on-unmount: off (what the RAM disk holds is lost on unmount)\n"
    "  mount-at-launch: off\n"
    "  periodic-sync:   off (every 15 minutes when on)\n"
    "  checksum:        on\n"
    "With --save-on-unmount, `unmount` saves the RAM disk into the folder\n"
    "(through a snapshot under $XDG_DATA_HOME/Kelvane/sync/) and `mount`\n"
    "restores it. --mount-at-launch and --periodic-sync act through the\n"
    "units kelvane-session.service and kelvane-sync.timer, which each\n"
    "user enables once (kelvane(1), SESSIONS).",
    [](CLI::App& app) -> std::function<void()> {
      // The name and the backend are parsed as text first: an empty --name
      // is a name, and the backend's text names its enum case.
      struct Arguments {
        CreateCommand command;
        std::string name;
        std::string backend = "tmpfs";
        CLI::Option* nameOption = nullptr;
      };
      auto a = std::make_shared<Arguments>();
      CreateCommand& c = a->command;
      app.add_option("PATH", c.path, "Mount-point path (or an existing ramdisk://name).")
          ->required();
      app.add_option("-s,--size", c.size, "Capacity (e.g. 512MB, 1GB).")->required();
      a->nameOption = app.add_option("-n,--name", a->name,
                                     "Custom display name (defaults to folder basename).");
      // Every backend's name parses, so that one this system lacks gets
      // its own refusal; only what works here is offered.
      app.add_option("--backend", a->backend, backendHelp())
          ->type_name("TEXT:{" + joined(offeredBackendNames()) + "}")
          ->check(CLI::IsMember(kBackendNames).description(""));
      addSwitch(app, "save-on-unmount", c.saveOnUnmount, kSaveOnUnmountHelp);
      addSwitch(app, "mount-at-launch", c.mountAtLaunch, kMountAtLaunchHelp);
      addSwitch(app, "periodic-sync", c.periodicSync, kPeriodicSyncHelp);
      // Kept in the registry for a macOS system; it means nothing to a
      // tmpfs, so it is accepted but not offered.
      addSwitch(app, "nobrowse", c.nobrowse, "")->group("");
      addSwitch(app, "checksum", c.checksum, kChecksumHelp);
      app.add_flag(kAllowOtherOwnerFlag, c.allowOtherOwner,
                   "As root: mount over a folder that another user owns (or that lies in "
                   "one), taking in what that user puts there.");
      addSyncInterval(app, c.syncInterval)->default_str(std::to_string(c.syncInterval));
      return [a] {
        if (a->nameOption->count() > 0) a->command.name = a->name;
        a->command.backend = *volumeBackendFromText(a->backend);
        a->command.run();
      };
    }};

}  // namespace kelvane::cli
