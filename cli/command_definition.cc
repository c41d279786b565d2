#include "cli/command_definition.h"

#include <CLI/CLI.hpp>

namespace kelvane::cli {

void addGlobalOptions(CLI::App& command, bool& debug) {
  CLI::Option_group* global = command.add_option_group("Global options");
  global->add_flag("--debug", debug,
                   "Print every log line (debug + info + warning + error) to stderr.");
}

CLI::Option* addVolumeArguments(CLI::App& command, std::string& ref, bool& debug) {
  CLI::Option* option = command.add_option("REF", ref, "Mount path or ramdisk://name.")->required();
  addGlobalOptions(command, debug);
  return option;
}

void addStandInFlag(CLI::App& command, CLI::Option* ref, const std::string& name, bool& value,
                    const std::string& help) {
  // Run as soon as it is parsed, before the check of what is required.
  command
      .add_flag_callback(
          "--" + name,
          [ref, &value] {
            value = true;
            ref->required(false);
          },
          help)
      ->trigger_on_parse();
}

void addSwitch(CLI::App& command, const std::string& name, bool& value, const std::string& help) {
  command.add_flag("--" + name + ",!--no-" + name, value, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

}  // namespace kelvane::cli
