/*
 * Works out what may follow a half-typed command line and prints it in the form bash or zsh reads.
 * runCompletion splits the line, drops the words up to the program's name and loads the registry;
 * complete then walks the finished words to learn the command, its options and how many
 * positionals are filled, and hands the current word to a helper for values, flags, subcommands or
 * volume references. Those helpers compare unquoted text through Matching; quoting comes back only
 * in completionOutput, which also cuts off what bash keeps.
 */
#include "cli/completion.h"

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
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
  // Called when a completion is asked for, since the names offered depend on whether the
  // disk-image tools are there.
  std::vector<std::string> (*values)();
};
const ValueSet kValueSets[] = {{"--backend", offeredBackendNames}};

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

// The candidates that start with what is typed, each once.
class Matching {
 public:
  explicit Matching(const std::string& current) : current_(current) {}
  void add(std::string candidate) {
    // A candidate that does not match stays out of seen_; insert copies the string, so the move
    // below still has its text.
    if (!candidate.starts_with(current_) || !seen_.insert(candidate).second) return;
    completion_.candidates.push_back(std::move(candidate));
  }
  Completion& completion() { return completion_; }

 private:
  // Refers to the caller's string, which must outlive this object.
  const std::string& current_;
  std::set<std::string> seen_;
  Completion completion_;
};

Completion flagsOf(const CLI::App& command, const std::string& current) {
  Matching matching(current);
  std::vector<const CLI::Option*> options = allOptions(command);
  // What help hides (an option kept only for old scripts) is not offered.
  std::erase_if(options, [](const CLI::Option* option) { return option->get_group().empty(); });
  for (const CLI::Option* option : options) {
    for (const std::string& name : option->get_lnames()) {
      matching.add("--" + name);
    }
  }
  for (const CLI::Option* option : options) {
    for (const std::string& name : option->get_snames()) {
      matching.add("-" + name);
    }
  }
  return matching.completion();
}

Completion valuesOf(const CLI::Option* option, const std::string& prefix,
                    const std::string& current) {
  Matching matching(current);
  for (const ValueSet& set : kValueSets) {
    if (findOption({option}, set.flag) == nullptr) continue;
    // After "--backend=t" the prefix is "--backend=", so "--backend=tmpfs" is compared with the
    // whole word; for a value typed as its own word the prefix is empty.
    for (const std::string& value : set.values()) matching.add(prefix + value);
  }
  return matching.completion();
}

Completion volumeReferences(const CompletionContext& context, const std::string& current) {
  Matching matching(current);
  for (const Volume& volume : context.volumes) matching.add(volume.ramdiskURL());
  const std::string home = std::filesystem::path(context.home).lexically_normal().string();
  // A home of "/" is ruled out, since absolute paths would all count as lying under it, and so is
  // an empty one.
  const bool tilde = context.tildeExpands && current.starts_with("~/") && home.size() > 1;
  for (const Volume& volume : context.volumes) {
    const std::string& path = volume.mountPath();
    if (!tilde) {
      matching.add(path);
    } else if (path.starts_with(home) && path.size() > home.size() &&
               (home.ends_with('/') || path[home.size()] == '/')) {
      // With home /home/ana, /home/ana/ram gives ~/ram: 9 characters and the slash are dropped.
      // The slash test above keeps /home/anabel out, and a home that ends in a slash leaves none
      // to skip.
      matching.add("~/" + path.substr(home.size() + !home.ends_with('/')));
    }
  }
  Completion& completion = matching.completion();
  // A relative path, say, or a folder not registered yet.
  if (completion.candidates.empty() && !current.starts_with("ramdisk:")) {
    completion.directories = true;
  }
  return completion;
}

Completion subcommandNames(const CLI::App& root, const std::string& current) {
  Matching matching(current);
  // CLI11 holds option groups as subcommands without a name; the filter leaves them out.
  for (const CLI::App* command :
       root.get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty(); })) {
    matching.add(command->get_name());
  }
  return matching.completion();
}

Completion positional(CommandTree& tree, const CLI::Option* option, const std::string& current,
                      const CompletionContext& context) {
  const std::string name = option->get_name();
  // The positional's declared name picks the completion, so renaming one in its command's
  // definition changes what is offered; a name not listed here gets nothing.
  if (name == "REF") return volumeReferences(context, current);
  if (name == "PATH") return {.directories = true, .candidates = {}};
  if (name == "SUBCOMMAND") return subcommandNames(tree.root(), current);
  return {};
}

// How many characters of the unquoted text of the word `typed` come before
// bash's own word: up to its last word-break character outside quotes.
std::size_t bashWordStart(const std::string& typed, const std::string& wordBreaks) {
  std::size_t unquoted = 0;
  std::size_t start = 0;
  char quote = '\0';
  for (std::size_t i = 0; i < typed.size(); ++i) {
    const char c = typed[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = '\0';
      else
        ++unquoted;
    } else if (c == '\\' && i + 1 < typed.size()) {
      // The same unquoted text as splitShellLine gives.
      const char next = typed[++i];
      if (next == '\n') continue;
      const bool escapes =
          quote == '\0' || std::string_view("$`\"\\").find(next) != std::string_view::npos;
      // Inside double quotes a backslash before an ordinary character stays in the text, so \a
      // counts 2 there and 1 outside quotes.
      unquoted += escapes ? 1 : 2;
    } else if (quote == '"') {
      if (c == '"')
        quote = '\0';
      else
        ++unquoted;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      ++unquoted;
      // Set after the count, so the break character belongs to the part bash keeps; one that is
      // quoted or escaped never gets here.
      if (wordBreaks.find(c) != std::string::npos) start = unquoted;
    }
  }
  return start;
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
    // Checked before all else: the word after a flag that wants a value is that value, even when
    // it is "--" or starts with a dash.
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
      // --size=1GB and -s1GB carry their value, so the next word is not taken for it; after --size
      // alone it is.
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

  // Comes before the test for a dash, since a value may begin with one.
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
    // Positionals are matched by their place in the list: with none typed after create this picks
    // PATH, and with one typed the loop runs out and nothing is offered.
    if (seen++ == positionals) return positional(tree, option, current, context);
  }
  return {};
}

std::string completionOutput(const Completion& completion, const ShellLine& line,
                             CompletionShell shell, const std::string& wordBreaks) {
  if (shell == CompletionShell::zsh) {
    std::string output = completion.directories ? "@directories" : "@words";
    output += '\0';
    // Appended as a character and printed from a std::string, so the NUL bytes reach zsh; a C
    // string would stop at the first.
    for (const std::string& candidate : completion.candidates) output += candidate + '\0';
    return output;
  }
  if (completion.directories) return "@directories\n";
  // Every candidate starts with the word's text; bash keeps the part of it
  // before its own word, and the rest is written as it must go on there.
  const std::size_t keep =
      line.openQuote != '\0'
          ? splitShellLine(line.currentTyped.substr(0, line.openQuoteAt)).current.size()
          : bashWordStart(line.currentTyped, wordBreaks);
  std::string output = "@words\n";
  for (const std::string& candidate : completion.candidates) {
    const std::string rest = candidate.substr(std::min(keep, candidate.size()));
    // Only a rest that begins the word can begin with a tilde the shell expands, hence keep == 0.
    output += (line.openQuote != '\0' ? quotedInside(line.openQuote, rest)
                                      : backslashEscaped(rest, /*keepTilde=*/keep == 0)) +
              "\n";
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
      // Compares the last path component, so /usr/bin/kelvane counts too. In "sudo kelvane mount"
      // program becomes 1 and two words go; with no match it stays 0 and the first word goes.
      if (std::filesystem::path(words[i]).filename() == "kelvane") {
        program = i;
        break;
      }
    }
    // Must come before the erase, which would run past the end of an empty vector.
    if (words.empty()) return 0;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(program) + 1);

    CompletionContext context;
    if (const char* home = std::getenv("HOME")) context.home = home;
    // Looks at the text as typed: a quoted or escaped tilde starts with the quote or backslash and
    // so does not count.
    context.tildeExpands = line.currentTyped.starts_with("~/");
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
