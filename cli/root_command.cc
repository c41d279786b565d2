#include "cli/root_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/completion.h"
#include "cli/core_errors.h"
#include "cli/create_command.h"
#include "cli/delete_commands.h"
#include "cli/info_command.h"
#include "cli/interrupts.h"
#include "cli/list_command.h"
#include "cli/mount_commands.h"
#include "cli/set_command.h"
#include "cli/sync_command.h"
#include "cli/terminal.h"

namespace kelvane::cli {
namespace {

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

// kelvane's subcommands, in the order of the help listing.
const CommandDefinition* const kCommandTable[] = {
    &kListDefinition,  &kInfoDefinition,    &kCreateDefinition,
    &kMountDefinition, &kUnmountDefinition, &kSyncDefinition,
    &kTrashDefinition, &kDeleteDefinition,  &kDeleteKeepFolderDefinition,
    &kSetDefinition,
};

// kelvane help [SUBCOMMAND]
int showHelp(CLI::App& root, std::vector<DeclaredCommand>& commands, const std::string& topic) {
  if (topic.empty()) {
    root.clear();  // forget the selected "help" so that the root's own help shows
    writeToStandardOutput(root.help());
    return 0;
  }
  auto found = std::find_if(commands.begin(), commands.end(),
                            [&](const DeclaredCommand& c) { return c.app->get_name() == topic; });
  if (found == commands.end()) {
    writeToStandardError("Error: unknown subcommand '" + topic + "'\n" +
                         usageText(*root.get_subcommand("help")));
    return kExitUsage;
  }
  found->declare();
  writeToStandardOutput(helpOf(*found->app));
  return 0;
}

// Parses the arguments. Returns the exit status when that is all the program
// does: after help or the version, or a usage error.
std::optional<int> parseArguments(CLI::App& root, int argc, char** argv) {
  try {
    root.parse(argc, argv);
    return std::nullopt;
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
}

// Runs a command and turns how it ended into the exit status: the status it
// ended with itself, that of an error of the core with one of its own, or 1
// for any other error, which reached here unhandled.
int exitStatusOfRun(const std::function<void()>& run) {
  try {
    run();
    return 0;
  } catch (const ExitStatus& status) {
    return status.code;
  } catch (const std::exception& error) {
    return reportFailure(error);
  }
}

}  // namespace

void DeclaredCommand::declare() {
  if (!run) run = definition->declare(*app);
}

CommandTree::CommandTree()
    : root_(std::make_unique<CLI::App>("Manage RAM disks from the terminal.", "kelvane")) {
  root_->set_version_flag("--version", std::string(KELVANE_VERSION));
  root_->require_subcommand(0, 1);
  commands_.resize(std::size(kCommandTable));
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const CommandDefinition* definition = kCommandTable[i];
    DeclaredCommand& command = commands_[i];
    command.definition = definition;
    command.app = root_->add_subcommand(definition->name, definition->abstract);
    if (*definition->discussion != '\0') {
      command.app->footer("\n" + std::string(definition->discussion));
    }
    command.app->preparse_callback([&command](std::size_t) { command.declare(); });
  }
  // The argument layer's own help subcommand: help [SUBCOMMAND].
  help_ = root_->add_subcommand("help", "Show help for kelvane or one of its subcommands.");
  help_->add_option("SUBCOMMAND", helpTopic_, "The subcommand to show help for.");
}

CommandTree::~CommandTree() = default;

void CommandTree::declareAll() {
  for (DeclaredCommand& command : commands_) command.declare();
}

int runKelvane(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == kCompletionCommand) {
    return runCompletion(std::vector<std::string>(argv + 2, argv + argc));
  }
  CommandTree tree;
  CLI::App& root = tree.root();
  if (const std::optional<int> status = parseArguments(root, argc, argv)) return *status;
  if (tree.help().parsed()) return showHelp(root, tree.commands(), tree.helpTopic());
  for (const DeclaredCommand& command : tree.commands()) {
    if (!command.app->parsed()) continue;
    // Before any thread starts; not earlier, since help and the version
    // need no thread of their own.
    Interrupts::install();
    return exitStatusOfRun(command.run);
  }
  writeToStandardOutput(root.help());
  return 0;
}

}  // namespace kelvane::cli
