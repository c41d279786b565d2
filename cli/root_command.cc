#include "cli/root_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "cli/info_command.h"
#include "cli/list_command.h"
#include "cli/terminal.h"

namespace kelvane::cli {
namespace {

// --debug, which every subcommand except create includes.
void addGlobalOptions(CLI::App* command, bool& debug) {
  CLI::Option_group* global = command->add_option_group("Global options");
  global->add_flag("--debug", debug, "Print every log line (debug + info + warning + error) to stderr.");
}

CLI::App* addSubcommand(CLI::App& root, const std::string& name, const std::string& abstract,
                        const std::string& discussion) {
  CLI::App* command = root.add_subcommand(name, abstract);
  if (!discussion.empty()) command->footer("\n" + discussion);
  return command;
}

}  // namespace

int runKelvane(int argc, char** argv) {
  CLI::App root("Manage RAM disks from the terminal.", "kelvane");
  root.set_version_flag("--version", std::string(KELVANE_VERSION));
  root.require_subcommand(0, 1);

  // The subcommands, in the order of the help listing. Each pairs its
  // declaration with what runs when it is selected.
  std::vector<std::pair<CLI::App*, std::function<void()>>> commands;

  ListCommand list;
  CLI::App* listApp = addSubcommand(
      root, "list", "List RAM disk volumes.",
      "Without --all, only volumes currently mounted as tmpfs are shown.\n"
      "Pass --all to include every entry in registry.json.");
  listApp->add_flag("--all", list.all, "Include unmounted registry entries.");
  addGlobalOptions(listApp, list.debug);
  commands.emplace_back(listApp, [&] { list.run(); });

  InfoCommand info;
  CLI::App* infoApp = addSubcommand(
      root, "info", "Show detailed information about a single RAM disk.",
      "Resolves REF (a mount path or ramdisk://name) against registry.json\n"
      "and prints its configuration, options, mount state, and \u2014 when the\n"
      "volume is currently mounted \u2014 live capacity usage.\n"
      "\n"
      "Pass --json for machine-readable output suitable for scripting.");
  infoApp->add_option("REF", info.ref, "Mount path or ramdisk://name.")->required();
  infoApp->add_flag("--json", info.json, "Emit a JSON object instead of the human-readable table.");
  addGlobalOptions(infoApp, info.debug);
  commands.emplace_back(infoApp, [&] { info.run(); });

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
    writeAll(STDERR_FILENO, "Error: " + std::string(e.what()) + "\n" + failing->help());
    return kExitUsage;
  }

  try {
    for (auto& [command, run] : commands) {
      if (command->parsed()) {
        run();
        return 0;
      }
    }
    writeAll(STDOUT_FILENO, root.help());
    return 0;
  } catch (const ExitStatus& status) {
    return status.code;
  } catch (const std::exception& error) {
    writeAll(STDERR_FILENO, "Error: " + std::string(error.what()) + "\n");
    return kExitFailure;
  }
}

}  // namespace kelvane::cli
