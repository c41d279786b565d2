/*
 * Builds a folder of stub tools, state and a rewritten password file, and hands out the command
 * lines that put it in place in a mount namespace or run a program in an existing one. The
 * constructor writes everything first; namespaceWrapper then just names paths in that folder, so
 * the folder has to stay while the namespace is in use. takeCalls reads the log in the same state
 * folder and remembers how far it got.
 */
#include "tests/e2e/fake_macos_tools.h"

#include <fstream>
#include <sstream>

#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {

namespace fs = std::filesystem;

FakeMacOSTools::FakeMacOSTools(const fs::path& folder,
                               const std::vector<std::pair<std::string, fs::path>>& homes)
    : folder_(folder) {
  fs::create_directories(folder_ / "state");
  fs::create_directories(folder_ / "bin");
  fs::create_directories(folder_ / "sbin");
  fs::create_directories(folder_ / "dev/upper");
  fs::create_directories(folder_ / "dev/work");
  fs::copy_file(KELVANE_FAKE_MACOS_TOOLS, folder_ / "fake_macos_tools.sh",
                fs::copy_options::overwrite_existing);
  // The paths stand in single quotes in the shell text, here and in namespaceWrapper, so `folder`
  // must not contain a single quote.
  const std::string stub = "#!/bin/sh\nFAKE_STATE='" + (folder_ / "state").string() + "'\n. '" +
                           (folder_ / "fake_macos_tools.sh").string() + "'\n";
  for (const char* tool : {"bin/hdiutil", "bin/ditto", "sbin/diskutil"}) {
    testing::writeTextFile(folder_ / tool, stub);
    fs::permissions(folder_ / tool, fs::perms(0755));
  }
  testing::writeTextFile(folder_ / "state" / "calls.log", "");

  // The password file with the homes moved: field 6 of name:pw:uid:gid:gecos:home:shell.
  std::ifstream in("/etc/passwd");
  std::string copy;
  for (std::string line; std::getline(in, line);) {
    for (const auto& [user, home] : homes) {
      if (!line.starts_with(user + ":")) continue;
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string f; std::getline(split, f, ':');) fields.push_back(f);
      // getline gives no field after a last colon: "a:x:1:1:g:/h:" splits into six, and the resize
      // puts back the empty shell.
      if (fields.size() < 7) fields.resize(7);
      fields[5] = home.string();
      line = fields[0];
      for (std::size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
    }
    copy += line + "\n";
  }
  testing::writeTextFile(folder_ / "passwd", copy);
  fs::permissions(folder_ / "passwd", fs::perms(0644));
}

std::vector<std::string> FakeMacOSTools::namespaceWrapper() const {
  const std::string f = folder_.string();
  // The leftmost lower layer of an overlay wins, so a stub hides a real tool of the same name;
  // /dev needs an upper layer because nodes are made there.
  const std::string setup =
      "set -e; "
      "mount -t overlay overlay -o lowerdir='" +
      f +
      "/bin':/usr/bin /usr/bin; "
      "mount -t overlay overlay -o lowerdir='" +
      f +
      "/sbin':/usr/sbin /usr/sbin; "
      "mount --bind '" +
      f +
      "/passwd' /etc/passwd; "
      "mount -t overlay overlay -o lowerdir=/dev,upperdir='" +
      f + "/dev/upper',workdir='" + f +
      "/dev/work' /dev; "
      "exec \"$@\"";
  // The last "sh" becomes $0 of the script, so what the caller appends arrives as "$@", which exec
  // runs after the mounts.
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", setup, "sh"};
}

std::vector<std::string> FakeMacOSTools::joining(pid_t pid) {
  return {"/usr/bin/nsenter", "--mount", "--target", std::to_string(pid), "--"};
}

std::string FakeMacOSTools::runJoining(pid_t pid, const std::vector<std::string>& command) {
  std::vector<std::string> args = joining(pid);
  args.insert(args.end(), command.begin(), command.end());
  const std::string program = args.front();
  args.erase(args.begin());
  return spawnAndCollect(program, args).out;
}

std::vector<std::string> FakeMacOSTools::takeCalls() {
  std::ifstream log(folder_ / "state" / "calls.log");
  std::vector<std::string> calls;
  std::size_t index = 0;
  for (std::string line; std::getline(log, line); ++index) {
    // The log is read from its start on each take and the lines already taken are skipped, so it
    // must only grow.
    if (index < taken_) continue;
    // Leave out the uid; the fields are separated by tabs.
    line = line.substr(line.find('\t') + 1);
    for (char& c : line) {
      if (c == '\t') c = ' ';
    }
    calls.push_back(line);
  }
  taken_ = index;
  return calls;
}

}  // namespace kelvane::e2e
