/*
 * Checks how lsof's field output is turned into a list of processes using a volume. The parser is
 * tested on literal text, the search for the lsof binary with a fake runner, and the whole chain
 * with a real child process on a real tmpfs. That last test needs root and is skipped without it.
 */
#include "core/system/volume_usage_inspector.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

TEST(VolumeUsageInspector, ParsesLsofFields) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<VolumeProcess> expected;
  };
  // Each line starts with its tag: p for the pid, c the command, f the descriptor, n the path.
  // Paths under cwd or twd are expected in the second list, others in the first. In "signs and
  // repeats", +8 and 8 are one process: its paths are merged and the later command stays.
  const Case cases[] = {
      {"one process",
       "p123\ncbash\nfcwd\nn/Volumes/RAM\nf3\nn/Volumes/RAM/a.txt\n",
       {{123, "bash", {"/Volumes/RAM/a.txt"}, {"/Volumes/RAM"}}}},
      {"own pid and indexers left out",
       "p77\ncme\nn/x\np5\ncmdworker_shared\nn/y\np6\ncvim\nn/z\n",
       {{6, "vim", {"/z"}, {}}}},
      {"a bad pid mutes what follows",
       "pabc\ncbash\nfcwd\nn/ignored\np9\nn/kept\n",
       {{9, "", {"/kept"}, {}}}},
      {"an overflowing pid", "p99999999999\nn/ignored\n", {}},
      {"signs and repeats",
       "p+8\ncfirst\nftwd\nn/t\np8\ncsecond\nf4\nn/f\n",
       {{8, "second", {"/f"}, {"/t"}}}},
      {"name without a descriptor", "p2\nn/open\n", {{2, "", {"/open"}, {}}}},
      {"other tags and blank lines", "\nX\np3\nkx\nn/a\n\n", {{3, "", {"/a"}, {}}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    // 77 stands in for the caller's own pid, which the second case expects to be dropped.
    EXPECT_EQ(VolumeUsageInspector::parse(c.output, 77), c.expected) << c.name;
  }
}

// Answers for one path only; any other is "not there".
struct FakeRunner : ProcessRunner {
  std::string answersAt;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  ProcessResult run(const std::string& path, const std::vector<std::string>& args) override {
    // Recorded before the throw, so failed attempts are in the list as well.
    calls.emplace_back(path, args);
    if (path != answersAt) throw errnoError(ENOENT, "launch", path);
    return ProcessResult{1, "p10\ncsleep\nf0\nn/m/file", ""};  // lsof's status is ignored
  }
};

TEST(VolumeUsageInspector, RunsLsofWhereverItIs) {
  const std::vector<std::string> args = {"-w", "+c", "0", "-F", "pcfn", "--", "/m"};
  for (const char* place : {"/usr/sbin/lsof", "/usr/bin/lsof"}) {
    auto runner = std::make_shared<FakeRunner>();
    runner->answersAt = place;
    EXPECT_EQ(VolumeUsageInspector(runner, 1).processesUsing("/m"),
              (std::vector<VolumeProcess>{{10, "sleep", {"/m/file"}, {}}}));
    // The last call must be the one that answered: the search goes on after ENOENT and stops at
    // the first success.
    EXPECT_EQ(runner->calls.back(), std::make_pair(std::string(place), args));
  }
  auto nowhere = std::make_shared<FakeRunner>();
  EXPECT_THROW(VolumeUsageInspector(nowhere, 1).processesUsing("/m"), SystemError);
}

TEST(VolumeUsageInspector, NamesARealProcessOnARealTmpfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::TempDir temp;
  const std::string mount = (temp / "ram").string();
  std::filesystem::create_directory(mount);
  ASSERT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m"), 0);
  testing::writeTextFile(std::filesystem::path(mount) / "held.txt", "x");
  std::ifstream ownHold(std::filesystem::path(mount) / "held.txt");  // this process too

  // Both exec steps keep the pid, so the shell turns into sleep under the very pid that fork
  // returned, still holding descriptor 3.
  const pid_t child = ::fork();
  if (child == 0) {
    // Holds the file open and sits in the RAM disk.
    (void)!::chdir(mount.c_str());
    ::execl("/bin/sh", "sh", "-c", "exec 3<held.txt; exec sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<VolumeProcess> found;
  // At most 50 tries of 100 ms, about five seconds plus lsof's own time.
  for (int i = 0; i < 50 && found.empty(); ++i) {
    ::usleep(100000);  // until the child has opened the file
    found = VolumeUsageInspector(std::make_shared<SystemProcessRunner>(), ::getpid())
                .processesUsing(mount);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ownHold.close();
  ::umount2(mount.c_str(), MNT_DETACH);

  // The asserts wait until the child is killed and the tmpfs unmounted, because a failing
  // ASSERT_EQ returns at once and would leave both behind.
  ASSERT_EQ(found.size(), 1u);  // our own pid is left out
  EXPECT_EQ(found[0].pid, child);
  EXPECT_EQ(found[0].command, "sleep");
  EXPECT_EQ(found[0].workingDirectories, std::vector<std::string>{mount});
  EXPECT_NE(std::find(found[0].openFiles.begin(), found[0].openFiles.end(), mount + "/held.txt"),
            found[0].openFiles.end());
}

}  // namespace
}  // namespace kelvane
