// The kelvane program: its root command and the one place that declares
// every subcommand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace kelvane::cli {

struct CommandDefinition;

// Parses the arguments, runs one subcommand and returns the exit status:
// 0 on success and after help or version output; the command's own status
// when it ended with an "rdm: " line; 1 with "Error: <description>" for any
// other error; 64 for usage errors, printed with the usage text.
int runKelvane(int argc, char** argv);

// A subcommand of the table. Its arguments are declared only once it is
// selected or its help is asked for: declaring those of every command costs
// more than all the rest of a start that runs none of them (--version).
struct DeclaredCommand {
  const CommandDefinition* definition = nullptr;
  CLI::App* app = nullptr;
  std::function<void()> run;  // empty until declared

  void declare();
};

// kelvane's command line: the root command with --version, the table's
// subcommands in the order of the help listing, and help [SUBCOMMAND].
class CommandTree {
 public:
  CommandTree();
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  CLI::App& root() { return *root_; }
  CLI::App& help() { return *help_; }
  const std::string& helpTopic() const { return helpTopic_; }
  std::vector<DeclaredCommand>& commands() { return commands_; }

  // Declares the arguments of every subcommand, for what reads the whole
  // tree rather than running one command: completion, the manual page.
  void declareAll();

 private:
  std::unique_ptr<CLI::App> root_;
  CLI::App* help_ = nullptr;
  std::string helpTopic_;
  std::vector<DeclaredCommand> commands_;  // must not grow: the apps point into it
};

}  // namespace kelvane::cli
