#include "cli/command_definition.h"

#include <CLI/CLI.hpp>
#include <memory>

namespace kelvane::cli {

std::vector<const CLI::Option*> allOptions(const CLI::App& command) {
  std::vector<const CLI::Option*> options = command.get_options();
  for (const CLI::App* group :
       command.get_subcommands([](const CLI::App* sub) { return sub->get_name().empty(); })) {
    for (const CLI::Option* option : group->get_options()) {
      // A group has a help flag of its own, which its command's stands for.
      if (option != group->get_help_ptr()) options.push_back(option);
    }
  }
  return options;
}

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

namespace {

// Help for a command with switches: CLI11 writes a --no- name with the
// value it sets ("--no-nobrowse{false}"), which reads like a default and is
// the wrong one for a switch that is on by default. This writes the names
// alone, and the switch's default after its text.
class SwitchFormatter final : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string names = CLI::Formatter::make_option_name(option, positional);
    for (auto open = names.find('{'); open != std::string::npos; open = names.find('{')) {
      const auto close = names.find('}', open);
      if (close == std::string::npos) break;
      names.erase(open, close - open + 1);
    }
    return names;
  }
  // A switch's default goes with its text, not after its names ("=on").
  std::string make_option_opts(const CLI::Option* option) const override {
    return isSwitch(option) ? "" : CLI::Formatter::make_option_opts(option);
  }
  // CLI11 ends every group of options but the last with a blank line, and
  // counts the hidden group ("") as one: a hidden option last would leave
  // two blank lines, which this takes back to one.
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    for (auto at = text.find("\n\n\n\n"); at != std::string::npos; at = text.find("\n\n\n\n")) {
      text.erase(at, 1);
    }
    return text;
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    std::string text = option->get_description();
    if (isSwitch(option) && !option->get_default_str().empty()) {
      text += " Default: " + option->get_default_str() + ".";
    }
    return text;
  }

 private:
  // A flag, named in the flag-name list (also --no- ones), as no option is.
  static bool isSwitch(const CLI::Option* option) { return !option->get_fnames().empty(); }
};

void useSwitchFormatter(CLI::App& command) {
  static const auto formatter = std::make_shared<SwitchFormatter>();
  command.formatter(formatter);
}

}  // namespace

CLI::Option* addSwitch(CLI::App& command, const std::string& name, bool& value,
                       const std::string& help) {
  useSwitchFormatter(command);
  // The value it holds before parsing is its default.
  return command.add_flag("--" + name + ",!--no-" + name, value, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->default_str(value ? "on" : "off");
}

CLI::Option* addSyncInterval(CLI::App& command, std::int64_t& minutes) {
  // A century at most: the clock's arithmetic would overflow past that.
  return command
      .add_option("--sync-interval", minutes,
                  "Minutes between periodic syncs (with --periodic-sync), at least 1.")
      ->type_name("MINUTES")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{100} * 366 * 24 * 60).description(""));
}

void addChange(CLI::App& command, const std::string& name, int& change, const std::string& help) {
  command.add_flag("--" + name + ",!--no-" + name, change, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  useSwitchFormatter(command);
}

}  // namespace kelvane::cli
