// Shell completion: the words that may come next on a kelvane command line.
//
// The scripts in packaging/completion/ run
//
//   kelvane __complete bash WORDBREAKS LINE
//   kelvane __complete zsh LINE
//
// with LINE the command line up to the cursor (for bash COMP_LINE, for zsh
// the words of the command and the current one, as typed) and WORDBREAKS
// bash's COMP_WORDBREAKS, and read standard output: "@words" or
// "@directories" (complete the word as a folder path yourself), then the
// candidates. For bash each is on a line of its own, written to replace
// bash's own current word: its part after the last word-break character
// outside quotes, or after the quote the word has left open, and quoted to
// read back as the candidate there. For zsh each ends with a NUL byte and
// is written as it is, for zsh to quote. Nothing goes to standard error and
// the status is 0 whatever happens: a shell would show either in the
// middle of the line being typed. The registry is read without a lock and
// never written.
#pragma once

#include <string>
#include <vector>

#include "cli/shell_words.h"
#include "core/volume/volume.h"

namespace kelvane::cli {

class CommandTree;

inline constexpr const char* kCompletionCommand = "__complete";

// What completion knows beyond the command tree.
struct CompletionContext {
  std::vector<Volume> volumes;  // registry order
  std::string home;             // $HOME, for "~/" forms of paths under it; may be empty
  bool tildeExpands = true;     // the word's leading "~/" was typed unquoted
};

struct Completion {
  bool directories = false;             // the shell's own folder completion instead
  std::vector<std::string> candidates;  // unquoted, in the order to show

  bool operator==(const Completion&) const = default;
};

// What may replace `current` after `words` (the words after the program's
// name): a subcommand, a flag of the command (or of kelvane itself), the
// value of the flag before it where it has a fixed set, a volume reference
// (ramdisk://NAME, and the folder's path, written with "~/" when `current`
// starts with a "~/" that the shell expands), the subcommand `help` takes; for create's PATH, and
// for a reference that matches no volume, a folder. Only candidates that start with `current`.
Completion complete(CommandTree& tree, const std::vector<std::string>& words,
                    const std::string& current, const CompletionContext& context);

enum class CompletionShell { bash, zsh };

// The answer to print for `line` (see the top of this file).
std::string completionOutput(const Completion& completion, const ShellLine& line,
                             CompletionShell shell, const std::string& wordBreaks);

// kelvane __complete ...: reads the registry and $HOME, prints the answer.
int runCompletion(const std::vector<std::string>& arguments);

}  // namespace kelvane::cli
