// Shell words: how kelvane reads a command line the way a POSIX shell would
// split it (for completion, which sees the line as typed) and how it writes
// a word a shell reads back as the same text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvane::cli {

// A command line up to the cursor, split into words with their quoting
// removed: blanks separate words outside quotes; a backslash takes the next
// character literally (inside double quotes only before $ ` " \ and a
// newline); single quotes take everything to the next one literally.
// Operators (; | &) are not recognised: they stay inside words.
struct ShellLine {
  std::vector<std::string> words;  // the words before the one being typed
  std::string current;             // the one being typed, unquoted; may be empty
  std::string currentTyped;        // ... exactly as typed
  char openQuote = '\0';           // ' or " when the line ends inside quotes
  std::size_t openQuoteAt = 0;     // ... where in currentTyped that quote opened
};
ShellLine splitShellLine(const std::string& line);

// `text` with a backslash before every character a shell would treat
// specially, so that it reads back as one word equal to `text`. A leading
// "~/" is kept as it is when `keepTilde`, so that the shell expands it.
std::string backslashEscaped(const std::string& text, bool keepTilde = false);

// `text` to go on inside a word left open at `quote` (' or "), so that it
// reads back as `text` there; the word stays open. Newlines and (inside
// double quotes) "!" close the quote around them, since neither survives
// inside it in an interactive shell's line.
std::string quotedInside(char quote, const std::string& text);

// `text` as one word for a shell, in single quotes unless it needs none:
// for a command printed for the user to copy.
std::string singleQuoted(const std::string& text);

}  // namespace kelvane::cli
