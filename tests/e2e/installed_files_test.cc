// What an installation adds beyond the programs and units: shell completion
// as the shells load it, with the installed kelvane answering, and the
// manual pages as man shows them.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_definition.h"
#include "cli/root_command.h"
#include "core/volume/volume_registry.h"
#include "platform/spawn.h"
#include "tests/e2e/installed_tree.h"
#include "tests/e2e/kelvane_runner.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;

Volume registered(int n, const fs::path& path, std::optional<std::string> name = std::nullopt) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  return Volume(Uuid(bytes), {1, SizeUnit::GB}, path.string(), std::move(name), {}, std::nullopt,
                VolumeBackend::tmpfs, false);
}

// A home with two registered volumes, one of them with a space in its name
// and path, and a folder that is not registered.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InstalledTree::get().error, "");
    fs::create_directories(user.home() / "Scratch");
    VolumeRegistry(user.dataHome() / "Kelvane")
        .save({registered(1, user.home() / "Work"),
               registered(2, user.home() / "Two Words", "Big Disk")});
  }

  // A program named kelvane in the home, where the completions run: it
  // leaves a mark if it ever runs.
  void plantProgram() {
    const fs::path planted = user.home() / "kelvane";
    testing::writeTextFile(planted, "#!/bin/sh\ntouch \"$HOME/planted-ran\"\n");
    fs::permissions(planted, fs::perms(0755));
  }

  const std::string kelvane = InstalledTree::get()(kPrefix / "bin/kelvane").string();
  UserHome user;
};

struct Asked {
  std::string line;      // after the program's path
  std::string bashWord;  // bash's own current word (it breaks at ':' and '=')
  std::string expected;  // the candidates, each followed by '|'
};

// Calls the installed script's function as bash does on TAB, with the
// installed kelvane as the command: the script sourced alone, and loaded on
// demand by bash-completion from where it is installed, which brings its own
// folder completion.
TEST_F(CompletionTest, BashAsksTheInstalledKelvane) {
  const fs::path share = InstalledTree::get()(kPrefix / "share");
  const struct {
    const char* name;
    std::string load;  // shell commands; $1 is `share`
  } loaders[] = {
      {"sourced", "source \"$1/bash-completion/completions/kelvane\""},
      {"bash-completion",
       "XDG_DATA_DIRS=\"$1\"; source /usr/share/bash-completion/bash_completion; "
       "__load_completion kelvane && [[ $(complete -p kelvane) == 'complete -F _kelvane kelvane' "
       "]] && declare -F _filedir >/dev/null"},
  };
  const Asked cases[] = {
      {"un", "un", "unmount|"},
      {"mount --s", "--s", "--skip-restore|"},
      {"mount ramdisk://B", "//B", "//Big\\ Disk|"},
      {"mount 'ramdisk://B", "'ramdisk://B", "ramdisk://Big Disk|"},
      {"mount ~/", "~/", "~/Work|~/Two\\ Words|"},
      {"unmount ramdisk://", "//", "//Work|//Big\\ Disk|"},
      {"create --backend=t", "t", "tmpfs|"},
      // Folders, from bash itself.
      {"create Scr", "Scr", "Scratch|"},
      {"info Scr", "Scr", "Scratch|"},
      {"set ramdisk://Nothing", "//Nothing", ""},
  };
  // The installed kelvane is the one on PATH; the line names another, a
  // program planted in the folder the user completes in, which must not run.
  plantProgram();
  for (const auto& loader : loaders) {
    for (const Asked& c : cases) {
      const std::string body = "PATH=\"$(dirname \"$2\"):$PATH\"; " + loader.load +
                               " && cd ~ && COMP_LINE=\"./kelvane $3\" && "
                               "COMP_POINT=${#COMP_LINE} && "
                               "COMP_WORDS=(./kelvane x \"$4\") && COMP_CWORD=2 && _kelvane && "
                               "for w in \"${COMPREPLY[@]}\"; do printf '%s|' \"$w\"; done";
      const Result r = user.program(
          "/bin/bash", {"-c", body, "bash", share.string(), kelvane, c.line, c.bashWord});
      EXPECT_EQ(r.status, 0) << loader.name << ": " << c.line << r.err;
      EXPECT_EQ(r.out, c.expected) << loader.name << ": " << c.line;
      EXPECT_EQ(r.err, "") << loader.name << ": " << c.line;
    }
  }
  EXPECT_FALSE(fs::exists(user.home() / "planted-ran"));
}

// Autoloads the installed function as zsh's completion system does, in the
// state zsh gives it (the words, the current one up to the cursor in
// PREFIX, the quote it was opened with), with the system's functions it
// calls replaced by ones that print.
TEST_F(CompletionTest, ZshAsksTheInstalledKelvane) {
  const fs::path folder = InstalledTree::get()(kPrefix / "share/zsh/vendor-completions");
  plantProgram();
  ASSERT_TRUE(fs::exists(folder / "_kelvane"));
  const struct {
    std::string before;  // the words between the program and the current one
    std::string prefix;  // zsh's PREFIX
    std::string quote;   // zsh's compstate[quote]
    std::string expected;
  } cases[] = {
      {"", "de", "", "delete|delete-keep-folder|"},
      {"mount", "ramdisk://B", "", "ramdisk://Big Disk|"},
      {"mount", "ramdisk://B", "'", "ramdisk://Big Disk|"},
      {"mount --debug", "ramdisk://Big\\ D", "", "ramdisk://Big Disk|"},
      // The home's form goes in as typed, for the shell to expand.
      {"set", "~/T", "", "-U -Q -- ~/Two\\ Words|"},
      {"set", "\\~/", "", "folders|"},
      {"set", "~/", "\"", "folders|"},
      {"create", "", "", "folders|"},
  };
  for (const auto& c : cases) {
    const std::string body =
        "path=(\"${2:h}\" $path) && cd ~ && "
        "fpath=(\"$1\" $fpath) && autoload -U _kelvane && "
        "compadd() { local a=\"$*\"; printf '%s|' \"${a#-- }\"; } && "
        "_path_files() { printf 'folders|'; } && "
        "words=(./kelvane ${=3} \"$4\") && CURRENT=${#words} && PREFIX=$4 && "
        "typeset -A compstate && compstate[quote]=$5 && _kelvane";
    const Result r = user.program("/usr/bin/zsh", {"-fc", body, "zsh", folder.string(), kelvane,
                                                   c.before, c.prefix, c.quote});
    EXPECT_EQ(r.status, 0) << c.prefix << r.err;
    EXPECT_EQ(r.out, c.expected) << c.before << " " << c.prefix;
  }
  EXPECT_FALSE(fs::exists(user.home() / "planted-ran"));
}

// man's text of an installed page, and what it said on standard error.
SpawnResult render(const fs::path& page) {
  return spawnAndCollect("/usr/bin/man", {"--warnings", "-l", InstalledTree::get()(page).string()},
                         {.environment = std::vector<std::string>{
                              "PATH=/usr/bin:/bin", "MANWIDTH=100", "LANG=C.UTF-8", "PAGER=cat"}});
}

// `text` with every run of blanks and newlines made one space: man's text
// is filled to its width.
std::string filled(const std::string& text) {
  std::istringstream words(text);
  std::string out;
  for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// kelvane(1) holds every command and option of kelvane's own tree, written
// so that it copies as typed, and troff has nothing to
// warn about.
TEST(ManualPages, KelvaneHasEveryCommandAndOption) {
  ASSERT_EQ(InstalledTree::get().error, "");
  const SpawnResult page = render(kPrefix / "share/man/man1/kelvane.1.gz");
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.err, "");
  EXPECT_NE(page.out.find("KELVANE(1)"), std::string::npos);
  const std::string text = filled(page.out);
  cli::CommandTree tree;
  tree.declareAll();
  for (const cli::DeclaredCommand& command : tree.commands()) {
    const std::string name = command.app->get_name();
    EXPECT_NE(page.out.find("\n   " + name + "\n       kelvane " + name + " [OPTIONS]"),
              std::string::npos)
        << name;
    for (const CLI::Option* option : cli::allOptions(*command.app)) {
      if (option->get_group().empty()) continue;  // hidden from help
      for (const std::string& flag : option->get_lnames()) {
        EXPECT_NE(page.out.find("--" + flag), std::string::npos) << name << " --" << flag;
      }
      EXPECT_NE(text.find(filled(option->get_description())), std::string::npos)
          << name << " " << option->get_name();
    }
  }
  EXPECT_NE(text.find("--checksum, --no-checksum Compare file contents, not only sizes and "
                      "times, when saving and restoring (slower). Default: on."),
            std::string::npos);
}

// KelvaneHelper(8) names the installed daemon and every option it takes
// (its usage line lists them), and its socket.
TEST(ManualPages, HelperHasItsPathOptionsAndSocket) {
  ASSERT_EQ(InstalledTree::get().error, "");
  const SpawnResult page = render(kPrefix / "share/man/man8/KelvaneHelper.8.gz");
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.err, "");
  const fs::path helper = kPrefix / "libexec/KelvaneHelper";
  EXPECT_TRUE(fs::exists(InstalledTree::get()(helper)));
  EXPECT_NE(page.out.find(helper.string() + " [--socket PATH]"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("/run/dev.kelvane.Kelvane.helper.sock"), std::string::npos);

  const SpawnResult usage = spawnAndCollect(KELVANE_HELPER_BINARY, {"--no-such-option"}, {});
  std::istringstream words(usage.err);
  int options = 0;
  for (std::string word; words >> word;) {
    if (!word.starts_with("[--") || word.starts_with("[--test-")) continue;
    ++options;
    EXPECT_NE(page.out.find(word.substr(1, word.find(']') - 1)), std::string::npos) << word;
  }
  EXPECT_EQ(options, 4) << usage.err;  // the usage was read
}

// Every help text and both manual pages, as a user reads them, say what is
// true here: no macOS place, tool, permission or program, nothing kelvane
// does not do, and no backend this system cannot mount.
TEST(UserTexts, NoHelpNorManualPageNamesWhatThisSystemLacks) {
  ASSERT_EQ(InstalledTree::get().error, "");
  const std::string kelvane = InstalledTree::get()(kPrefix / "bin/kelvane").string();
  std::vector<std::pair<std::string, std::string>> texts;  // what, its text
  const auto helpOf = [&](const std::vector<std::string>& arguments) {
    const SpawnResult r = spawnAndCollect(kelvane, arguments, {});
    std::string what = "kelvane";
    for (const std::string& a : arguments) what += " " + a;
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_GT(r.out.size(), 100u) << what;
    texts.emplace_back(what, r.out + r.err);
  };
  helpOf({"--help"});
  helpOf({"help"});
  cli::CommandTree tree;
  tree.declareAll();
  for (const cli::DeclaredCommand& command : tree.commands()) {
    helpOf({command.app->get_name(), "--help"});
    helpOf({"help", command.app->get_name()});
  }
  for (const char* page : {"share/man/man1/kelvane.1.gz", "share/man/man8/KelvaneHelper.8.gz"}) {
    const SpawnResult r = render(kPrefix / page);
    ASSERT_EQ(r.status, 0) << page << r.err;
    texts.emplace_back(page, filled(r.out));
  }
  for (const char* line : {"kelvane create --backend ", "kelvane create --"}) {
    const SpawnResult completion = spawnAndCollect(kelvane, {"__complete", "zsh", line}, {});
    EXPECT_NE(completion.out.find("@words"), std::string::npos) << line;
    texts.emplace_back(std::string("completion of ") + line, completion.out);
  }
  for (const auto& [what, text] : texts) {
    for (const char* word : {"Finder",       "/Volumes",
                             "Library/",     "Application Support",
                             ".app",         "the app",
                             "mount_tmpfs",  "hdiutil",
                             "diskutil",     "apfs",
                             "APFS",         "hfsplus",
                             "HFS",          "Homebrew",
                             "brew install", "XPC",
                             "launchd",      "Full Disk Access",
                             "Console",      "System Settings",
                             "Login Items",  "macOS",
                             "future use",   "eject",
                             "nobrowse"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << what << " says " << word;
    }
  }
}

}  // namespace
}  // namespace kelvane::e2e
