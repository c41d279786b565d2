/*
 * Checks command-line completion in three stages: splitting a typed line into words, choosing what
 * may come next, and writing the choice in a form bash or zsh can take. The table tests feed a
 * typed line through splitShellLine and hand the result to complete or completionOutput, so a
 * splitting error shows up in those tests too. Expected candidates are listed in order, and the
 * sample volumes in kContext decide which references appear. The quoting helpers are tested by
 * reading their output back through the same splitter.
 */
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/root_command.h"
#include "cli/shell_words.h"

namespace kelvane::cli {
namespace {

// Builds a volume that differs from the others only in id, path and name. The number becomes the
// last byte of the id, so it must stay within 0 to 255 and be different for each volume in a
// context.
Volume volume(int n, std::string path, std::optional<std::string> name = std::nullopt) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return Volume(Uuid(bytes), {1, SizeUnit::GB}, std::move(path), std::move(name), {}, std::nullopt,
                VolumeBackend::tmpfs, false);
}

}  // namespace

// Lets GoogleTest print a readable Completion when a comparison fails. It is found by
// argument-dependent lookup, which does not look into an unnamed namespace, so it has to stand
// between the two here.
void PrintTo(const Completion& completion, std::ostream* out) {
  *out << (completion.directories ? "directories" : "words") << " {";
  for (const std::string& candidate : completion.candidates) *out << " \"" << candidate << "\"";
  *out << " }";
}

namespace {

const CompletionContext kContext{
    .volumes = {volume(1, "/home/ana/Work"), volume(2, "/home/ana/Two Words", "Big Disk"),
                volume(3, "/srv/cache")},
    .home = "/home/ana/"};

struct CompleteCase {
  std::string line;  // after "kelvane "; the last word is the one being typed
  Completion expected;
};

// An empty list means that nothing is offered, which is a different answer from kDirectories.
Completion words(std::vector<std::string> candidates) { return {false, std::move(candidates)}; }
// Stands for leaving the word to the shell's own folder completion, so it carries no candidates.
const Completion kDirectories{true, {}};

TEST(Completion, WhatMayComeNext) {
  // Candidates keep this order and are not sorted: "help s" expects sync before set.
  const std::vector<std::string> all = {
      "list", "info", "create", "mount", "unmount", "sync", "trash", "delete", "delete-keep-folder",
      "set",  "help"};
  const CompleteCase cases[] = {
      {"", words(all)},
      {"de", words({"delete", "delete-keep-folder"})},
      {"--ver", words({"--version"})},
      {"nonsense ", words({})},
      {"help s", words({"sync", "set"})},
      {"help set ", words({})},
      // Flags: switches with their --no- forms, groups' flags, short names last.
      {"set /x --no-c", words({"--no-checksum"})},
      {"create /x -",
       words({"--help", "--size", "--name", "--backend", "--save-on-unmount",
              "--no-save-on-unmount", "--mount-at-launch", "--no-mount-at-launch",
              "--periodic-sync", "--no-periodic-sync", "--checksum", "--no-checksum",
              "--allow-other-owner", "--sync-interval", "-h", "-s", "-n"})},
      // Kept for old scripts, and meaning nothing here: not offered.
      {"create /x --nob", words({})},
      {"mount --d", words({"--debug"})},
      // A flag's value, when it has a fixed set, and none otherwise.
      // Only the backends this system can mount (no macOS disk-image tools).
      {"create /x --backend ", words({"tmpfs"})},
      {"create /x --backend=t", words({"--backend=tmpfs"})},
      {"create /x --backend=h", words({})},
      {"create /x -s ", words({})},
      {"create /x --size=", words({})},
      {"create /x --nobrowse=", words({})},
      // Volume references: URLs, then paths.
      {"mount ", words({"ramdisk://Work", "ramdisk://Big Disk", "ramdisk://cache", "/home/ana/Work",
                        "/home/ana/Two Words", "/srv/cache"})},
      {"unmount ramdisk://B", words({"ramdisk://Big Disk"})},
      {"info /home/ana/T", words({"/home/ana/Two Words"})},
      {"set ~/", words({"~/Work", "~/Two Words"})},
      {"delete --force ~/W", words({"~/Work"})},
      {"mount -s ", words({"ramdisk://Work", "ramdisk://Big Disk", "ramdisk://cache",
                           "/home/ana/Work", "/home/ana/Two Words", "/srv/cache"})},  // not mount's
      {"mount --skip-restore ~/W", words({"~/Work"})},
      // A value taken by a flag is not a positional.
      {"set -s 2GB ", words({"ramdisk://Work", "ramdisk://Big Disk", "ramdisk://cache",
                             "/home/ana/Work", "/home/ana/Two Words", "/srv/cache"})},
      {"set -s2GB /srv/cache ", words({})},
      {"set -- -", kDirectories},
      // What matches no volume may be a folder; what says ramdisk: may not.
      {"mount ./Sc", kDirectories},
      {"mount ramdisk://Nope", words({})},
      {"create ", kDirectories},
      {"create -s 1GB ~/N", kDirectories},
  };
  for (const CompleteCase& c : cases) {
    // A trailing blank finishes a word: "set -s 2GB " gives the words set, -s and 2GB with an
    // empty current word, while "de" gives no words and the current word de.
    const ShellLine line = splitShellLine(c.line);
    // A new tree for each case, so that nothing one case leaves in it can reach the next.
    CommandTree tree;
    EXPECT_EQ(complete(tree, line.words, line.current, kContext), c.expected) << c.line;
  }
}

TEST(Completion, HomeOnlyAsAWholeFolder) {
  // As text, /home/ana begins /home/anabel/Work, and cutting it off would leave "bel/Work". The
  // match must end at a folder boundary, so this volume gets no "~/" form and the answer falls
  // back to folders.
  const CompletionContext context{.volumes = {volume(1, "/home/anabel/Work")}, .home = "/home/ana"};
  CommandTree tree;
  EXPECT_EQ(complete(tree, {"mount"}, "~/", context), kDirectories);
}

struct SplitCase {
  std::string line;
  // The finished words, with quotes and escapes already removed.
  std::vector<std::string> words;
  std::string current;
  // The current word as it was typed, quotes and backslashes included.
  std::string currentTyped;
  // The quote still open at the end of the line, or NUL when there is none.
  char openQuote;
};

TEST(ShellWords, SplitsAsAShellWould) {
  // Pieces that touch join into one word, so 'it'\''s' reads as it's. Inside double quotes a
  // backslash goes only before a character it can escape: \" becomes a quote, but \c keeps its
  // backslash. A closed quote does not finish a word, only a blank does, and a lone backslash at
  // the end stays as text.
  const SplitCase cases[] = {
      {"", {}, "", "", '\0'},
      {"kelvane  mount ", {"kelvane", "mount"}, "", "", '\0'},
      {"a\tb\\ c", {"a"}, "b c", "b\\ c", '\0'},
      {"a 'b c' \"d", {"a", "b c"}, "d", "\"d", '"'},
      {"'it'\\''s' x", {"it's"}, "x", "x", '\0'},
      {"\"a\\\"b\\c\"", {}, "a\"b\\c", "\"a\\\"b\\c\"", '\0'},
      {"ramdisk://'Big D", {}, "ramdisk://Big D", "ramdisk://'Big D", '\''},
      {"a\\", {}, "a\\", "a\\", '\0'},
  };
  for (const SplitCase& c : cases) {
    const ShellLine line = splitShellLine(c.line);
    EXPECT_EQ(line.words, c.words) << c.line;
    EXPECT_EQ(line.current, c.current) << c.line;
    EXPECT_EQ(line.currentTyped, c.currentTyped) << c.line;
    EXPECT_EQ(line.openQuote, c.openQuote) << c.line;
  }
}

TEST(ShellWords, EscapedWordsReadBackAsTheSameText) {
  const std::string texts[] = {"plain", "two words", "it's \"$HOME\" `x` \\ ;&|<>()!*?[]{}#~^",
                               "~/Work Dir", "tab\there"};
  for (const std::string& text : texts) {
    const ShellLine back = splitShellLine(backslashEscaped(text));
    // An unescaped blank would show here: "two words" would leave "two" as a finished word.
    EXPECT_TRUE(back.words.empty()) << text;
    EXPECT_EQ(back.current, text);
  }
  for (const std::string& text : texts) {
    for (const char quote : {'\'', '"'}) {
      // quotedInside returns only what goes between the quotes, so the caller adds both.
      const ShellLine back = splitShellLine(quote + quotedInside(quote, text) + quote);
      EXPECT_TRUE(back.words.empty()) << text;
      EXPECT_EQ(back.current, text) << quote;
    }
  }
  // With true, a leading "~/" stays bare for the shell to expand; the next line shows that a tilde
  // further on is still escaped.
  EXPECT_EQ(backslashEscaped("~/Work Dir", true), "~/Work\\ Dir");
  EXPECT_EQ(backslashEscaped("/a~/b", true), "/a\\~/b");
  // Text that needs no quoting comes back without quotes. An apostrophe closes the quotes, is
  // escaped by a backslash, and opens them again.
  EXPECT_EQ(singleQuoted("/home/ana/Work"), "/home/ana/Work");
  EXPECT_EQ(singleQuoted("/home/ana/it's"), "'/home/ana/it'\\''s'");
}

struct OutputCase {
  std::string line;
  CompletionShell shell;
  // Given by hand instead of taken from complete, so the output is tested apart from the choice of
  // candidates.
  Completion completion;
  std::string expected;
};

TEST(Completion, WrittenForTheShell) {
  const std::string breaks = " \t\n\"'><=;|&(:";
  using namespace std::string_literals;
  // Bash candidates end with a newline, so a newline within one is written as $'\n', closing and
  // reopening a quote around it where one is open. In '/h'/c:co the colon is outside the quotes
  // and only colon=eq is written, while the escaped colon in the next case breaks nothing. The zsh
  // results need the s suffix, because a plain literal would be cut at its first NUL.
  const OutputCase cases[] = {
      // Bash's own word starts after its last word-break character outside
      // quotes, or after the quote left open; what follows is quoted to
      // read back as the candidate there.
      {"mount ramdisk://B", CompletionShell::bash, words({"ramdisk://Big Disk"}),
       "@words\n//Big\\ Disk\n"},
      {"create --backend=", CompletionShell::bash, words({"--backend=tmpfs", "--backend=apfs"}),
       "@words\ntmpfs\napfs\n"},
      {"set ~/T", CompletionShell::bash, words({"~/Two Words"}), "@words\n~/Two\\ Words\n"},
      {"info '/h'/c:co", CompletionShell::bash, words({"/h/c:colon=eq"}), "@words\ncolon=eq\n"},
      {"info /h/c\\:co", CompletionShell::bash, words({"/h/c:colon=eq"}),
       "@words\n/h/c:colon=eq\n"},
      {"mount 'ramdisk://B", CompletionShell::bash, words({"ramdisk://Big Disk"}),
       "@words\nramdisk://Big Disk\n"},
      {"mount ramdisk://'B", CompletionShell::bash, words({"ramdisk://Big Disk"}),
       "@words\nBig Disk\n"},
      {"info \"/h/a", CompletionShell::bash, words({"/h/a$(x) `y` \"q\" \\ !"}),
       "@words\n/h/a\\$(x) \\`y\\` \\\"q\\\" \\\\ \"'!'\"\n"},
      {"info '/h/q", CompletionShell::bash, words({"/h/q'uote\nline"}),
       "@words\n/h/q'\\''uote'$'\\n''line\n"},
      {"info /h/q", CompletionShell::bash, words({"/h/q*\nline"}), "@words\n/h/q\\*$'\\n'line\n"},
      {"info \"/h/a\\\"b", CompletionShell::bash, words({"/h/a\"bc"}), "@words\n/h/a\\\"bc\n"},
      {"create ", CompletionShell::bash, kDirectories, "@directories\n"},
      {"mount x", CompletionShell::bash, words({}), "@words\n"},
      // For zsh, as they are, each ended by a NUL: zsh quotes them itself.
      {"mount 'ramdisk://B", CompletionShell::zsh, words({"ramdisk://Big Disk", "a\nb"}),
       "@words\0ramdisk://Big Disk\0a\nb\0"s},
      {"create ", CompletionShell::zsh, kDirectories, "@directories\0"s},
  };
  for (const OutputCase& c : cases) {
    EXPECT_EQ(completionOutput(c.completion, splitShellLine(c.line), c.shell, breaks), c.expected)
        << c.line;
  }
}

// A "~/" typed in quotes or escaped is a folder named "~": no volume is
// offered in the home's form there.
TEST(Completion, HomeFormOnlyWhereTheShellExpandsIt) {
  CompletionContext context = kContext;
  // With kContext unchanged, "~/W" is completed to ~/Work; with this off, no volume matches and
  // the word is left to folder completion.
  context.tildeExpands = false;
  CommandTree tree;
  EXPECT_EQ(complete(tree, {"mount"}, "~/W", context), kDirectories);
}

}  // namespace
}  // namespace kelvane::cli
