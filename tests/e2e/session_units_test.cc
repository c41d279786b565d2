// The systemd units as `cmake --install` puts them: systemd accepts every
// one, and the commands the session and sync units run, read from the
// installed files and run as the units would run them, start a session
// (mount and restore), sync it, and end it (save and unmount).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/system/mount_point_probe.h"
#include "platform/spawn.h"
#include "tests/e2e/installed_tree.h"
#include "tests/e2e/kelvane_session.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;

// The command line of `key` (ExecStart, ExecStopPost) in an installed unit,
// split as systemd splits one without quotes, its "-" prefix dropped.
std::vector<std::string> unitCommand(const fs::path& unit, const std::string& key) {
  std::istringstream lines(testing::readTextFile(InstalledTree::get()(unit)));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(key + "=")) continue;
    std::istringstream words(line.substr(key.size() + 1));
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    if (!command.empty() && command[0].starts_with("-")) command[0].erase(0, 1);
    return command;
  }
  ADD_FAILURE() << "no " << key << " in " << unit;
  return {"/bin/false"};
}

// A command line that runs the program after it in a mount namespace of
// its own where the installed tree is at the install prefix, as on a
// machine it was installed on; with `systemUnits`, that folder stands for
// /etc/systemd/system there, so that the system manager's units are
// enabled in it and not on this machine. Mounts made outside still reach
// the namespace.
std::vector<std::string> inInstalledTree(const fs::path& systemUnits = {}) {
  std::string script = "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"";
  if (!systemUnits.empty()) {
    script = "mount --bind '" + systemUnits.string() + "' /etc/systemd/system && " + script;
  }
  return {"/usr/bin/unshare",
          "--mount",
          "--propagation",
          "slave",
          "--",
          "/bin/sh",
          "-c",
          script,
          InstalledTree::get()(kPrefix).string(),
          kPrefix.string()};
}

SpawnResult analyzeInstalled(const std::vector<std::string>& arguments,
                             std::vector<std::string> environment) {
  std::vector<std::string> command = inInstalledTree();
  command.push_back("systemd-analyze");
  command.insert(command.end(), arguments.begin(), arguments.end());
  environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  return spawnAndCollect(command[0], {command.begin() + 1, command.end()},
                         {.environment = environment});
}

TEST(SessionUnits, SystemdAcceptsEveryInstalledUnit) {
  if (::geteuid() != 0) GTEST_SKIP() << "the private mount namespace needs root";
  ASSERT_EQ(InstalledTree::get().error, "");
  const SpawnResult system = analyzeInstalled(
      {"verify", "--man=no", kSystemUnits / "KelvaneHelper.socket",
       kSystemUnits / "KelvaneHelper.service", kSystemUnits / "kelvane-session.service",
       kSystemUnits / "kelvane-sync.service", kSystemUnits / "kelvane-sync.timer",
       // with the drop-in that gives a user's manager time to save, and
       // what it and the helper are ordered against, to catch a loop
       "user@1000.service", "basic.target", "user.slice"},
      {});
  EXPECT_EQ(system.status, 0);
  EXPECT_EQ(system.out + system.err, "");  // a warning is a unit systemd would misread

  // A socket activated in app.slice, as a user's gpg-agent is: the session
  // unit, ordered before app.slice, must not close a loop through it.
  testing::TempDir runtime;
  testing::writeTextFile(runtime / "probe.socket", "[Socket]\nListenStream=%t/probe\n");
  testing::writeTextFile(runtime / "probe.service", "[Service]\nExecStart=/bin/true\n");
  const SpawnResult user =
      analyzeInstalled({"--user", "verify", "--man=no", kUserUnits / "kelvane-session.service",
                        kUserUnits / "kelvane-sync.service", kUserUnits / "kelvane-sync.timer",
                        runtime / "probe.socket", "default.target"},
                       {"XDG_RUNTIME_DIR=" + runtime.path().string()});
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.out + user.err, "");
}

using SessionUnitsTest = KelvaneSession;

// Root's RAM disks go with the system manager's units, a user's with the
// user manager's.
TEST_P(SessionUnitsTest, TheUnitsCommandsStartSyncAndEndTheSession) {
  ASSERT_EQ(InstalledTree::get().error, "");
  const fs::path units = asUnprivileged() ? kUserUnits : kSystemUnits;
  const auto run = [&](const fs::path& unit, const std::string& key) {
    std::vector<std::string> command = unitCommand(units / unit, key);
    EXPECT_EQ(command[0], std::string(KELVANE_INSTALL_BINDIR) + "/kelvane");
    const std::string program = InstalledTree::get()(command[0]);
    command.erase(command.begin());
    return user.program(program, command);
  };
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount", "--mount-at-launch",
                          "--periodic-sync"})
                .status,
            0);
  const fs::path work = user.home() / "Work";
  testing::writeTextFile(work / "a.txt", "in RAM");
  giveTo(work / "a.txt", testUser.get());

  Result synced = run("kelvane-sync.service", "ExecStart");  // never saved: due
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out, "synced Work to its snapshot (still mounted)\n");

  Result ended = run("kelvane-session.service", "ExecStopPost");
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "unmounted Work (saved to disk)\n");
  EXPECT_FALSE(MountPointProbe::isMountPoint(work.string()));
  EXPECT_EQ(testing::readTextFile(work / "a.txt"), "in RAM");

  Result started = run("kelvane-session.service", "ExecStart");
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "mounted Work at " + work.string() + " (restored from snapshot)\n");
  EXPECT_TRUE(MountPointProbe::isMountPoint(work.string()));
  EXPECT_EQ(testing::readTextFile(work / "a.txt"), "in RAM");
}

// create names the units a volume's options need, for the manager they
// belong to, until they are enabled.
TEST_P(SessionUnitsTest, CreateSaysHowToEnableTheUnitsUntilTheyAre) {
  ASSERT_EQ(InstalledTree::get().error, "");
  testing::TempDir systemUnits;
  const std::vector<std::string> wrapper = inInstalledTree(systemUnits.path());
  const std::string systemctl = asUnprivileged() ? "systemctl --user" : "systemctl";
  Result first = user.kelvaneWrapped(wrapper, {"create", "~/Work", "-s", "8M", "--save-on-unmount",
                                               "--mount-at-launch", "--periodic-sync"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "rdm: 'Work' will be mounted at " +
                           std::string(asUnprivileged() ? "login" : "boot") +
                           " and synced periodically only once you run: " + systemctl +
                           " enable --now kelvane-session.service kelvane-sync.timer\n");
  Result plain = user.kelvaneWrapped(wrapper, {"create", "~/Plain", "-s", "8M"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");  // asks for neither

  // Enabled as it says (--now would need a running manager).
  std::vector<std::string> enable = {"enable", "kelvane-session.service", "kelvane-sync.timer"};
  if (asUnprivileged()) enable.insert(enable.begin(), "--user");
  Result enabled = user.program("/usr/bin/systemctl", enable, wrapper);
  ASSERT_EQ(enabled.status, 0) << enabled.err;
  Result second = user.kelvaneWrapped(
      wrapper, {"create", "~/Other", "-s", "8M", "--mount-at-launch", "--periodic-sync"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, SessionUnitsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "user" : "root"; });

}  // namespace
}  // namespace kelvane::e2e
