#include "cli/root_command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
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

CLI::App* addSubcommand(CLI::App& root, const std::string& name, const std::string& abstract,
                        const std::string& discussion) {
  CLI::App* command = root.add_subcommand(name, abstract);
  if (!discussion.empty()) command->footer("\n" + discussion);
  return command;
}

using Commands = std::vector<std::pair<CLI::App*, std::function<void()>>>;

// kelvane help [SUBCOMMAND]
int showHelp(CLI::App& root, const Commands& commands, const std::string& topic) {
  if (topic.empty()) {
    root.clear();  // forget the selected "help" so that the root's own help shows
    writeAll(STDOUT_FILENO, root.help());
    return 0;
  }
  auto found = std::find_if(commands.begin(), commands.end(),
                            [&](const auto& c) { return c.first->get_name() == topic; });
  if (found == commands.end()) {
    writeAll(STDERR_FILENO, "Error: unknown subcommand '" + topic + "'\n" +
                                usageText(*root.get_subcommand("help")));
    return kExitUsage;
  }
  writeAll(STDOUT_FILENO, helpOf(*found->first));
  return 0;
}

}  // namespace

int runKelvane(int argc, char** argv) {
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
      addSubcommand(root, "info", "Show detailed information about a single RAM disk.",
                    "Resolves REF (a mount path or ramdisk://name) against registry.json\n"
                    "and prints its configuration, options, mount state, and \u2014 when the\n"
                    "volume is currently mounted \u2014 live capacity usage.\n"
                    "\n"
                    "Pass --json for machine-readable output suitable for scripting.");
  infoApp->add_option("REF", info.ref, "Mount path or ramdisk://name.")->required();
  infoApp->add_flag("--json", info.json, "Emit a JSON object instead of the human-readable table.");
  addGlobalOptions(infoApp, info.debug);
  commands.emplace_back(infoApp, [&] { info.run(); });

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
    writeAll(STDERR_FILENO, "Error: " + std::string(e.what()) + "\n" + usageText(*failing));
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
