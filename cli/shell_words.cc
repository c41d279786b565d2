/*
 * Splits a partly typed command line into words and, in the other direction, writes text so that a
 * shell reads it back unchanged. The splitter goes over the line once, carrying along the open
 * quote and whether a word has begun. The three writers differ in where their result goes:
 * unquoted into a line, inside a quote already open, or as a word of its own.
 */
#include "cli/shell_words.h"

#include <cstddef>
#include <string_view>

namespace kelvane::cli {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

ShellLine splitShellLine(const std::string& line) {
  ShellLine result;
  bool inWord = false;
  auto endWord = [&] {
    // The flag decides, not an empty current: '' counts as a word, while two blanks in a row add
    // none.
    if (!inWord) return;
    result.words.push_back(result.current);
    result.current.clear();
    result.currentTyped.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Tested before the backslash, which is an ordinary character inside single quotes.
    if (result.openQuote == '\'') {
      result.currentTyped += c;
      if (c == '\'') {
        result.openQuote = '\0';
      } else {
        result.current += c;
      }
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      const char next = line[i + 1];
      const bool escapes = result.openQuote == '\0' ||
                           std::string_view("$`\"\\\n").find(next) != std::string_view::npos;
      inWord = true;
      result.currentTyped += line.substr(i, 2);
      // Inside double quotes \x keeps its backslash, while \$ gives just $.
      if (!escapes) result.current += c;
      if (next != '\n') result.current += next;  // a backslash and a newline join lines
      ++i;
      continue;
    }
    if (result.openQuote == '"') {
      result.currentTyped += c;
      if (c == '"') {
        result.openQuote = '\0';
      } else {
        result.current += c;
      }
      continue;
    }
    if (isBlank(c)) {
      endWord();
      continue;
    }
    inWord = true;
    result.currentTyped += c;
    if (c == '\'' || c == '"') {
      result.openQuote = c;
      // For ab"c this is 2, the index of the quote in currentTyped.
      result.openQuoteAt = result.currentTyped.size() - 1;
    } else {
      result.current += c;
    }
  }
  return result;
}

std::string backslashEscaped(const std::string& text, bool keepTilde) {
  static constexpr std::string_view kSpecial = " \t\n'\"\\$`;&|<>()!*?[]{}#~^";
  std::string escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool tilde = keepTilde && i == 0 && text.starts_with("~/");
    if (c == '\n') {
      escaped += "$'\\n'";  // a backslash before a newline would join lines
      continue;
    }
    if (!tilde && kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string quotedInside(char quote, const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += std::string(1, quote) + "$'\\n'" + quote;
    } else if (quote == '\'' && c == '\'') {
      // Closes the quote, adds an escaped one and opens it again: it's becomes it'\''s.
      out += "'\\''";
    } else if (quote == '"' && c == '!') {
      out += "\"'!'\"";
    } else {
      if (quote == '"' && std::string_view("$`\"\\").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

std::string singleQuoted(const std::string& text) {
  // Empty text does not count as plain: it must come out as '' or the shell would see no word at
  // all.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+:@%,=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace kelvane::cli
