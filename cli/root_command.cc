#include "cli/root_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cli/create_command.h"
#include "cli/delete_commands.h"
#include "cli/info_command.h"
#include "cli/interrupts.h"
#include "cli/list_command.h"
#include "cli/mount_commands.h"
#include "cli/terminal.h"

namespace kelvane::cli {
namespace {

// --debug, which every subcommand except create includes.
void addGlobalOptions(CLI::App* command, bool& debug) {
  CLI::Option_group* global = command->add_option_group("Global options");
  global->add_flag("--debug", debug,
                   "Print every log line (debug + info + warning + error) to stderr.");
}

// The help of `command` with its full name ("kelvane info"). CLI11 hands a
// parent's help to the subcommand that was selected, so call it only on a
// command with no subcommand selected.
std::string helpOf(const CLI::App& command) {
  const CLI::App* parent = command.get_parent();
  return parent == nullptr ? command.help() : command.help(parent->get_name());
}

// For usage errors: the usage line and where to find more.
std::string usageText(const CLI::App& command) {
  const std::string help = helpOf(command);
  std::string usage;
  if (auto at = help.find("Usage: "); at != std::string::npos) {
    usage = help.substr(at, help.find('\n', at) - at) + "\n";
  }
  std::string name = command.get_name();
  if (command.get_parent() != nullptr) name = command.get_parent()->get_name() + " " + name;
  return usage + "See '" + name + " --help' for more information.\n";
}

// A switch with its "--no-" inversion; the last one given wins.
void addSwitch(CLI::App* command, const std::string& name, bool& value, const std::string& help) {
  command->add_flag("--" + name + ",!--no-" + name, value, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::App* addSubcommand(CLI::App& root, const std::string& name, const std::string& abstract,
                        const std::string& discussion) {
  CLI::App* command = root.add_subcommand(name, abstract);
  if (!discussion.empty()) command->footer("\n" + discussion);
  return command;
}

// A command that acts on one registered volume: REF and the global options.
CLI::App* addVolumeCommand(CLI::App& root, const std::string& name, const std::string& abstract,
                           const std::string& discussion, std::string& ref, bool& debug) {
  CLI::App* command = addSubcommand(root, name, abstract, discussion);
  command->add_option("REF", ref, "Mount path or ramdisk://name.")->required();
  addGlobalOptions(command, debug);
  return command;
}

using Commands = std::vector<std::pair<CLI::App*, std::function<void()>>>;

// kelvane help [SUBCOMMAND]
int showHelp(CLI::App& root, const Commands& commands, const std::string& topic) {
  if (topic.empty()) {
    root.clear();  // forget the selected "help" so that the root's own help shows
    writeToStandardOutput(root.help());
    return 0;
  }
  auto found = std::find_if(commands.begin(), commands.end(),
                            [&](const auto& c) { return c.first->get_name() == topic; });
  if (found == commands.end()) {
    writeToStandardError("Error: unknown subcommand '" + topic + "'\n" +
                         usageText(*root.get_subcommand("help")));
    return kExitUsage;
  }
  writeToStandardOutput(helpOf(*found->first));
  return 0;
}

}  // namespace

int runKelvane(int argc, char** argv) {
  Interrupts::install();  // before any thread starts
  CLI::App root("Manage RAM disks from the terminal.", "kelvane");
  root.set_version_flag("--version", std::string(KELVANE_VERSION));
  root.require_subcommand(0, 1);

  // The subcommands, in the order of the help listing. Each pairs its
  // declaration with what runs when it is selected.
  Commands commands;

  ListCommand list;
  CLI::App* listApp =
      addSubcommand(root, "list", "List RAM disk volumes.",
                    "Without --all, only volumes currently mounted as tmpfs are shown.\n"
                    "Pass --all to include every entry in registry.json.");
  listApp->add_flag("--all", list.all, "Include unmounted registry entries.");
  addGlobalOptions(listApp, list.debug);
  commands.emplace_back(listApp, [&] { list.run(); });

  InfoCommand info;
  CLI::App* infoApp =
      addVolumeCommand(root, "info", "Show detailed information about a single RAM disk.",
                       "Resolves REF (a mount path or ramdisk://name) against registry.json\n"
                       "and prints its configuration, options, mount state, and \u2014 when the\n"
                       "volume is currently mounted \u2014 live capacity usage.\n"
                       "\n"
                       "Pass --json for machine-readable output suitable for scripting.",
                       info.ref, info.debug);
  infoApp->add_flag("--json", info.json, "Emit a JSON object instead of the human-readable table.");
  commands.emplace_back(infoApp, [&] { info.run(); });

  CreateCommand create;
  std::string createBackend = "tmpfs";
  CLI::App* createApp =
      addSubcommand(root, "create", "Create a new RAM disk and mount it.",
                    "Registers a new volume in registry.json and mounts a RAM disk over\n"
                    "the given path -- a tmpfs via the privileged helper (default), or an\n"
                    "hdiutil-backed APFS RAM disk with --backend apfs. The mount-point\n"
                    "folder is created if it does not yet exist; it must be empty when\n"
                    "not yet a mount point.\n"
                    "\n"
                    "Default options differ from the Kelvane.app sheet because the\n"
                    "CLI does not currently drive sync workflows:\n"
                    "  save-to-disk-on-unmount: off (tmpfs data is lost on unmount)\n"
                    "  mount-at-launch:         off (app launch does not auto-remount)\n"
                    "  periodic-sync:           off\n"
                    "  nobrowse:                on  (volume hidden from Finder/Volumes)\n"
                    "Override with the corresponding flags. Sync behavior wired into the\n"
                    "CLI is tracked separately; until then, save-on-unmount only takes\n"
                    "effect via the app.");
  createApp->add_option("PATH", create.path, "Mount-point path (or an existing ramdisk://name).")
      ->required();
  createApp->add_option("-s,--size", create.size, "Capacity (e.g. 512MB, 1GB).")->required();
  std::string createName;
  CLI::Option* nameOption = createApp->add_option(
      "-n,--name", createName, "Custom display name (defaults to folder basename).");
  createApp
      ->add_option("--backend", createBackend,
                   "Storage backend: tmpfs (grows with content) or apfs (fixed-size hdiutil RAM "
                   "disk).")
      ->check(CLI::IsMember({"tmpfs", "apfs", "hfsplus"}));
  addSwitch(createApp, "save-on-unmount", create.saveOnUnmount,
            "Save tmpfs contents back to the on-disk folder on unmount.");
  addSwitch(createApp, "mount-at-launch", create.mountAtLaunch,
            "Auto-mount this volume when the Kelvane app launches.");
  addSwitch(createApp, "periodic-sync", create.periodicSync,
            "Run a background sync on a timer while the volume is mounted.");
  addSwitch(createApp, "nobrowse", create.nobrowse,
            "Hide the volume from Finder and /Volumes (mount_tmpfs -o nobrowse).");
  commands.emplace_back(createApp, [&] {
    if (nameOption->count() > 0) create.name = createName;
    create.backend = *volumeBackendFromText(createBackend);
    create.run();
  });

  MountCommand mount;
  CLI::App* mountApp =
      addVolumeCommand(root, "mount", "Mount a registered RAM disk.",
                       "Looks up the volume in registry.json (by path or ramdisk://name)\n"
                       "and mounts a fresh tmpfs over its mount path.\n"
                       "\n"
                       "When the volume's `saveToDiskOnUnmount` option is true, the same\n"
                       "remount-with-restore workflow the app uses runs: rclone refreshes\n"
                       "the on-disk snapshot from the user's mount-point folder, the tmpfs\n"
                       "mounts over the path (hiding the folder), then rclone restores the\n"
                       "snapshot into the live volume.\n"
                       "\n"
                       "--skip-restore runs a plain tmpfs mount with no rclone calls even\n"
                       "when save-to-disk is enabled (useful when the source folder is\n"
                       "large and you just want an empty tmpfs).",
                       mount.ref, mount.debug);
  mountApp->add_flag("--skip-restore", mount.skipRestore,
                     "Skip the snapshot restore even if save-to-disk is enabled.");
  commands.emplace_back(mountApp, [&] { mount.run(); });

  UnmountCommand unmount;
  CLI::App* unmountApp =
      addVolumeCommand(root, "unmount", "Unmount a RAM disk (frees the backing memory).",
                       "Looks up the volume in registry.json (by path or ramdisk://name)\n"
                       "and unmounts the tmpfs.\n"
                       "\n"
                       "When the volume's `saveToDiskOnUnmount` option is true, the same\n"
                       "save-to-disk workflow the app uses is run before the unmount: rclone\n"
                       "mirrors the tmpfs to the volume's persistent snapshot folder under\n"
                       "~/Library/Application Support/Kelvane/sync/, then unmounts,\n"
                       "then mirrors the snapshot back to the on-disk mount-point folder.\n"
                       "\n"
                       "--skip-save runs a plain tmpfs unmount even when save-to-disk is\n"
                       "enabled. --force is reserved for future use.",
                       unmount.ref, unmount.debug);
  unmountApp->add_flag("--skip-save", unmount.skipSave,
                       "Skip the save-to-disk sync even if the volume has it enabled.");
  commands.emplace_back(unmountApp, [&] { unmount.run(); });

  TrashCommand trash;
  CLI::App* trashApp =
      addVolumeCommand(root, "trash", "Unmount, remove from registry, then move folder to Trash.",
                       "Unmounts the volume (without saving), removes its entry from\n"
                       "registry.json, deletes the per-volume support container under\n"
                       "~/Library/Application Support/Kelvane/sync/, and finally\n"
                       "moves the on-disk mount-point folder to the system Trash.\n"
                       "\n"
                       "Mirrors the app's \"Delete & move folder to Trash\" action. Any\n"
                       "tmpfs contents are discarded; use `unmount` (with save-to-disk\n"
                       "enabled on the volume) first if you need to preserve data.",
                       trash.ref, trash.debug);
  trashApp->add_flag("--force", trash.force,
                     "Do not ask before discarding content that never reached the folder.");
  commands.emplace_back(trashApp, [&] { trash.run(); });

  DeleteCommand del;
  CLI::App* deleteApp = addVolumeCommand(
      root, "delete", "Unmount, unregister, and permanently delete the on-disk folder.",
      "Unmounts the volume (without saving), removes its entry from\n"
      "registry.json, deletes the per-volume support container under\n"
      "~/Library/Application Support/Kelvane/sync/, and finally\n"
      "removes the on-disk mount-point folder with `rm -rf`. No Trash,\n"
      "no recovery.\n"
      "\n"
      "For a recoverable delete, use `trash`. To keep the folder, use\n"
      "`delete-keep-folder`.",
      del.ref, del.debug);
  deleteApp->add_flag("--force", del.force, "Skip confirmation prompt.");
  commands.emplace_back(deleteApp, [&] { del.run(); });

  DeleteKeepFolderCommand keep;
  CLI::App* keepApp = addVolumeCommand(
      root, "delete-keep-folder", "Unmount and unregister, leaving the on-disk folder untouched.",
      "Unmounts the volume (without saving), removes its entry from\n"
      "registry.json, and deletes the per-volume support container under\n"
      "~/Library/Application Support/Kelvane/sync/. The on-disk\n"
      "mount-point folder is preserved.\n"
      "\n"
      "Any tmpfs contents are discarded; use `unmount` first if the\n"
      "volume has save-to-disk enabled and you want to keep the data.",
      keep.ref, keep.debug);
  commands.emplace_back(keepApp, [&] { keep.run(); });

  // The argument layer's own help subcommand: help [SUBCOMMAND].
  std::string helpTopic;
  CLI::App* helpApp =
      root.add_subcommand("help", "Show help for kelvane or one of its subcommands.");
  helpApp->add_option("SUBCOMMAND", helpTopic, "The subcommand to show help for.");

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    const auto selected = root.get_subcommands();
    const CLI::App* failing = selected.empty() ? &root : selected.back();
    writeToStandardError("Error: " + std::string(e.what()) + "\n" + usageText(*failing));
    return kExitUsage;
  }

  if (helpApp->parsed()) return showHelp(root, commands, helpTopic);

  try {
    for (auto& [command, run] : commands) {
      if (command->parsed()) {
        run();
        return 0;
      }
    }
    writeToStandardOutput(root.help());
    return 0;
  } catch (const ExitStatus& status) {
    return status.code;
  } catch (const std::exception& error) {
    writeToStandardError("Error: " + std::string(error.what()) + "\n");
    return kExitFailure;
  }
}

}  // namespace kelvane::cli
