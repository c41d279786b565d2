#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "cli/command_definition.h"
#include "cli/create_command.h"
#include "cli/root_command.h"
#include "core/volume/volume_registry.h"

namespace kelvane::cli {
namespace {

// Flags whose value is one of a fixed set.
struct ValueSet {
  std::string_view flag;
  const std::vector<std::string>* values;
};
const ValueSet kValueSets[] = {{"--backend", &kBackendNames}};

// The option named by `word` ("--size", "-s"), without any "=value".
const CLI::Option* findOption(const std::vector<const CLI::Option*>& options,
                              std::string_view word) {
  word = word.substr(0, word.find('='));
  for (const CLI::Option* option : options) {
    if (option->get_positional()) continue;
    if (word.starts_with("--")) {
      for (const std::string& name : option->get_lnames()) {
        if (word.substr(2) == name) return option;
      }
    } else if (word.size() == 2 && word[0] == '-') {
      for (const std::string& name : option->get_snames()) {
        if (word.substr(1) == name) return option;
      }
    }
  }
  return nullptr;
}

bool takesValue(const CLI::Option* option) { return option->get_items_expected_min() > 0; }

void addMatching(std::vector<std::string>& candidates, std::string candidate,
                 const std::string& current) {
  if (!candidate.starts_with(current)) return;
  for (const std::string& present : candidates) {
    if (present == candidate) return;
  }
  candidates.push_back(std::move(candidate));
}

Completion flagsOf(const CLI::App& command, const std::string& current) {
  Completion completion;
  const std::vector<const CLI::Option*> options = allOptions(command);
  for (const CLI::Option* option : options) {
    for (const std::string& name : option->get_lnames()) {
      addMatching(completion.candidates, "--" + name, current);
    }
  }
  for (const CLI::Option* option : options) {
    for (const std::string& name : option->get_snames()) {
      addMatching(completion.candidates, "-" + name, current);
    }
  }
  return completion;
}

Completion valuesOf(const CLI::Option* option, const std::string& prefix,
                    const std::string& current) {
  Completion completion;
  for (const ValueSet& set : kValueSets) {
    if (findOption({option}, set.flag) == nullptr) continue;
    for (const std::string& value : *set.values) {
      addMatching(completion.candidates, prefix + value, current);
    }
  }
  return completion;
}

Completion volumeReferences(const CompletionContext& context, const std::string& current) {
  Completion completion;
  for (const Volume& volume : context.volumes) {
    addMatching(completion.candidates, volume.ramdiskURL(), current);
  }
  const std::string home = std::filesystem::path(context.home).lexically_normal().string();
  const bool tilde = current.starts_with("~/") && home.size() > 1;
  for (const Volume& volume : context.volumes) {
    const std::string& path = volume.mountPath();
    if (!tilde) {
      addMatching(completion.candidates, path, current);
    } else if (path.starts_with(home) && path.size() > home.size() &&
               (home.ends_with('/') || path[home.size()] == '/')) {
      addMatching(completion.candidates, "~/" + path.substr(home.size() + !home.ends_with('/')),
                  current);
    }
  }
  // A relative path, say, or a folder not registered yet.
  if (completion.candidates.empty() && !current.starts_with("ramdisk:")) {
    completion.directories = true;
  }
  return completion;
}

Completion subcommandNames(const CLI::App& root, const std::string& current) {
  Completion completion;
  for (const CLI::App* command :
       root.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })) {
    addMatching(completion.candidates, command->get_name(), current);
  }
  return completion;
}

Completion positional(CommandTree& tree, const CLI::Option* option, const std::string& current,
                      const CompletionContext& context) {
  const std::string name = option->get_name();
  if (name == "REF") return volumeReferences(context, current);
  if (name == "PATH") return {.directories = true, .candidates = {}};
  if (name == "SUBCOMMAND") return subcommandNames(tree.root(), current);
  return {};
}

}  // namespace

Completion complete(CommandTree& tree, const std::vector<std::string>& words,
                    const std::string& current, const CompletionContext& context) {
  tree.declareAll();
  const CLI::App* command = &tree.root();
  std::vector<const CLI::Option*> options = allOptions(*command);
  const CLI::Option* awaitingValue = nullptr;
  std::size_t positionals = 0;
  bool optionsEnded = false;
  for (const std::string& word : words) {
    if (awaitingValue != nullptr) {
      awaitingValue = nullptr;
      continue;
    }
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && word.starts_with('-') && word != "-") {
      const CLI::Option* option = findOption(options, word);
      const bool attached =
          word.find('=') != std::string::npos || (!word.starts_with("--") && word.size() > 2);
      if (option != nullptr && takesValue(option) && !attached) awaitingValue = option;
      continue;
    }
    if (command == &tree.root()) {
      const CLI::App* sub = nullptr;
      try {
        sub = tree.root().get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
        return {};  // not kelvane's: nothing sensible follows
      }
      command = sub;
      options = allOptions(*command);
      continue;
    }
    ++positionals;
  }

  if (awaitingValue != nullptr) return valuesOf(awaitingValue, "", current);
  if (!optionsEnded && current.starts_with('-')) {
    const std::size_t equals = current.find('=');
    if (current.starts_with("--") && equals != std::string::npos) {
      const CLI::Option* option = findOption(options, current);
      if (option == nullptr || !takesValue(option)) return {};
      return valuesOf(option, current.substr(0, equals + 1), current);
    }
    return flagsOf(*command, current);
  }
  if (command == &tree.root()) return subcommandNames(tree.root(), current);
  std::size_t seen = 0;
  for (const CLI::Option* option : options) {
    if (!option->get_positional()) continue;
    if (seen++ == positionals) return positional(tree, option, current, context);
  }
  return {};
}

std::string completionOutput(const Completion& completion, const ShellLine& line,
                             CompletionShell shell, const std::string& wordBreaks) {
  if (completion.directories) return "@directories\n";
  // Inside quotes the shell's word begins after the opening quote, and the
  // candidates go in as they are; outside, escaped.
  std::size_t skip = 0;  // leading characters of each written candidate the shell keeps
  std::string typedPrefix;
  if (line.openQuote != '\0') {
    const std::size_t quote = line.currentTyped.rfind(line.openQuote);
    skip = splitShellLine(line.currentTyped.substr(0, quote)).current.size();
  } else if (shell == CompletionShell::bash) {
    // Bash's word begins after the last of its word-break characters.
    for (std::size_t i = 0; i < line.currentTyped.size(); ++i) {
      if (line.currentTyped[i] == '\\') {
        ++i;
      } else if (wordBreaks.find(line.currentTyped[i]) != std::string::npos) {
        typedPrefix = line.currentTyped.substr(0, i + 1);
      }
    }
  }
  std::string output;
  for (const std::string& candidate : completion.candidates) {
    std::string written = line.openQuote != '\0'
                              ? candidate.substr(std::min(skip, candidate.size()))
                              : backslashEscaped(candidate, /*keepTilde=*/true);
    if (!typedPrefix.empty() && written.starts_with(typedPrefix)) {
      written.erase(0, typedPrefix.size());
    }
    output += written + "\n";
  }
  return output;
}

int runCompletion(const std::vector<std::string>& arguments) {
  try {
    if (arguments.size() < 2) return 0;
    const bool bash = arguments[0] == "bash";
    if (!bash && arguments[0] != "zsh") return 0;
    if (bash && arguments.size() < 3) return 0;
    const ShellLine line = splitShellLine(arguments.back());
    // The words after the program's name; a line may begin with another
    // command (sudo kelvane ...).
    std::vector<std::string> words = line.words;
    std::size_t program = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (std::filesystem::path(words[i]).filename() == "kelvane") {
        program = i;
        break;
      }
    }
    if (words.empty()) return 0;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(program) + 1);

    CompletionContext context;
    if (const char* home = std::getenv("HOME")) context.home = home;
    try {
      context.volumes = VolumeRegistry().load();
    } catch (const std::exception&) {
      // An unreadable registry completes no volume; the commands say why.
    }
    CommandTree tree;
    const Completion completion = complete(tree, words, line.current, context);
    std::cout << completionOutput(completion, line,
                                  bash ? CompletionShell::bash : CompletionShell::zsh,
                                  bash ? arguments[1] : std::string());
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace kelvane::cli
