// kelvane(1), written as troff from the same command tree and texts as the
// program's help, so that the manual cannot say something the help does not.
#pragma once

#include <string>

namespace kelvane::cli {

class CommandTree;

// `page` (troff, see packaging/man/kelvane.1.in) with "@VERSION@" replaced by
// kelvane's version and the line "@COMMANDS@" by one subsection per command
// of `tree`: its synopsis, its abstract, its arguments and options with
// their help (defaults included), then its discussion.
std::string fillManualPage(const std::string& page, CommandTree& tree);

// `text` as troff text: backslashes, minus signs, quotes and a leading dot
// escaped, so that it prints as written and copies as typed.
std::string troffText(const std::string& text);

}  // namespace kelvane::cli
