// No file lost, wherever a save or restore stops and whatever else runs at
// the same time. The built kelvane as the test user, the real helper, real
// tmpfs and the real rclone behind an RDM_RCLONE wrapper that stops a chosen
// copy at a chosen moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/system/mount_point_probe.h"
#include "platform/spawn.h"
#include "platform/unix_socket.h"
#include "protocol/frame.h"
#include "protocol/helper_protocol.h"
#include "tests/e2e/file_tree.h"
#include "tests/e2e/kelvane_session.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The wrapper counts the copies of one kelvane command. For the copy named
// by a file at-<n> it does what that file says, then stops:
//   start   before copying anything
//   middle  after rclone has copied 1 MB and stopped dead (a cut-off file)
//   end     after the whole copy
//   hold    waits for the file "go", then copies (no stop)
//   disturb writes a file into the copy's source first, then copies (no
//           stop): a save sees the change and copies again
// Stopping means: with "victim" saying rclone, dying of SIGKILL at once, as
// far as kelvane can tell rclone itself died; else writing "started" and
// sleeping, for the test to signal kelvane.
constexpr const char* kWrapper = R"sh(
n=$(( $(cat $c/count 2>/dev/null || echo 0) + 1 )); echo $n > $c/count
[ -e $c/at-$n ] || exec /usr/bin/rclone "$@"
moment=$(cat $c/at-$n)
echo $PPID > $c/kelvane.pid
case $moment in
  disturb) echo disturbed > "${2%/}/disturbed"; exec /usr/bin/rclone "$@" ;;
  middle) /usr/bin/rclone "$@" --max-transfer 1M --cutoff-mode hard ;;
  end) /usr/bin/rclone "$@" ;;
  hold) touch $c/started; while [ ! -e $c/go ]; do sleep 0.05; done; exec /usr/bin/rclone "$@" ;;
esac
[ "$(cat $c/victim 2>/dev/null)" = rclone ] && kill -9 $$
echo $$ > $c/sleeper.pid
touch $c/started
exec sleep 60
)sh";

class DataSafetyTest : public KelvaneSession {
 protected:
  void SetUp() override {
    KelvaneSession::SetUp();
    if (IsSkipped()) return;
    control = useRCloneWrapper(kWrapper);
  }

  // The next command's copy `copy` (1 or 2) stops at `moment`.
  void stopAt(int copy, const std::string& moment, bool killRClone = false) {
    clearControl();
    testing::writeTextFile(control / ("at-" + std::to_string(copy)), moment);
    testing::writeTextFile(control / "victim", killRClone ? "rclone" : "kelvane");
  }
  void clearControl() {
    if (fs::exists(control / "sleeper.pid")) {
      ::kill(std::stoi(testing::readTextFile(control / "sleeper.pid")), SIGKILL);
    }
    for (const auto& e : fs::directory_iterator(control)) fs::remove(e.path());
  }
  bool waitFor(const std::string& name) {
    for (int i = 0; i < 2000 && !fs::exists(control / name); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(control / name);
  }
  // Runs kelvane; once the wrapper has stopped, sends `signal` to kelvane
  // (0: the wrapper kills itself, nothing to send).
  Result runStopped(const std::vector<std::string>& args, int signal) {
    if (signal == 0) return user.kelvane(args);
    Result result;
    std::thread run([&] { result = user.kelvane(args); });
    EXPECT_TRUE(waitFor("started"));
    ::kill(std::stoi(testing::readTextFile(control / "kelvane.pid")), signal);
    run.join();
    // Whatever stopped kelvane, its rclone does not go on copying behind the
    // back of the next command.
    const pid_t copier = std::stoi(testing::readTextFile(control / "sleeper.pid"));
    for (int i = 0; i < 200 && ::kill(copier, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(::kill(copier, 0), 0) << "rclone outlived kelvane";
    return result;
  }

  // Writes files as the user would, in a RAM disk or a folder.
  void fillTree(const fs::path& root, int from, int to) {
    fs::create_directories(root / "deep" / "er");
    for (int i = from; i < to; ++i) {
      testing::writeTextFile(root / "deep" / "er" / ("f" + std::to_string(i)),
                             std::to_string(i * 7919) + std::string(i * 37, 'x'));
    }
    fillFile(root / ("big" + std::to_string(from)), 1536 * 1024);
    giveTo(root, testUser.get());
  }
  // A volume with save-to-disk whose RAM disk holds content that the folder
  // does not have yet: an edit, new files and a removal since the last save.
  fs::path mountedWithNewContent(const std::string& name) {
    const fs::path folder = user.home() / name;
    EXPECT_EQ(user.kelvane({"create", folder.string(), "-s", "32M", "--save-on-unmount"}).status,
              0);
    fillTree(folder, 0, 30);
    EXPECT_EQ(user.kelvane({"unmount", folder.string()}).status, 0);
    EXPECT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
    testing::writeTextFile(folder / "deep" / "er" / "f3", "edited");
    fs::remove(folder / "deep" / "er" / "f4");
    fillTree(folder, 30, 45);
    return folder;
  }
  // What a user does next; afterwards the folder and the RAM disk must both
  // hold `expected`. Files may come back: a folder that an interrupted copy
  // left behind is merged into the snapshot without deleting.
  void recover(const fs::path& folder, const std::map<std::string, std::string>& expected,
               bool mountFirst = true) {
    if (mountFirst) {
      Result mount = user.kelvane({"mount", folder.string()});
      EXPECT_TRUE(mount.status == 0 || mount.err.find("is already mounted") != std::string::npos)
          << mount.err;
    }
    Result unmount = user.kelvane({"unmount", folder.string()});
    EXPECT_EQ(unmount.status, 0) << unmount.err;
    EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the folder";
    Result again = user.kelvane({"mount", folder.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the RAM disk";
  }
  std::string listedState(const fs::path& folder) {
    Result list = user.kelvane({"list", "--all"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      const auto end = line.rfind("  " + folder.string());
      if (end != std::string::npos && end + 2 + folder.string().size() == line.size()) {
        std::string cells = line.substr(0, end);
        cells = cells.substr(cells.find("MB") + 2);
        return cells.substr(cells.find_first_not_of(' '));
      }
    }
    return "not listed";
  }

  fs::path control;
};

struct Stop {
  const char* name;
  int signal;  // sent to kelvane; 0 when rclone is what dies
};
const Stop kStops[] = {{"kelvane SIGKILL", SIGKILL},
                       {"kelvane SIGINT", SIGINT},
                       {"kelvane SIGTERM", SIGTERM},
                       {"kelvane SIGHUP", SIGHUP},
                       {"rclone SIGKILL", 0}};
const char* const kMoments[] = {"start", "middle", "end"};

// Every row of the crash-point tables: each copy, each moment, each stop.
struct CrashPoint {
  int copy;
  const char* moment;
  Stop stop;
  int index;  // the row's number
  std::string name() const {
    return "copy " + std::to_string(copy) + ", " + moment + ", " + stop.name;
  }
};
std::vector<CrashPoint> crashPoints() {
  std::vector<CrashPoint> points;
  for (const int copy : {1, 2}) {
    for (const char* moment : kMoments) {
      for (const Stop& stop : kStops) {
        points.push_back({copy, moment, stop, static_cast<int>(points.size())});
      }
    }
  }
  return points;
}

// unmount copies the frozen RAM disk into the snapshot (copy 1), then the
// snapshot into the folder beneath it (copy 2), then unmounts.
TEST_P(DataSafetyTest, ASaveStoppedAnywhereLosesNothing) {
  for (const CrashPoint& point : crashPoints()) {
    SCOPED_TRACE(point.name());
    const int copy = point.copy;
    const char* moment = point.moment;
    const Stop& stop = point.stop;
    const fs::path folder = mountedWithNewContent("S" + std::to_string(point.index));
    const auto expected = tree(folder);
    stopAt(copy, moment, stop.signal == 0);
    Result stopped = runStopped({"unmount", folder.string()}, stop.signal);
    clearControl();
    // The folder beneath, attached for the copy back, goes with the
    // connection of the kelvane that asked for it, also of a killed one.
    const fs::path covered = helper->runDirectory() / "covered";
    for (int i = 0; i < 100 && !mountPointsUnder(covered).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(mountPointsUnder(covered), std::vector<std::string>{});
    const std::string name = folder.filename().string();
    bool retried = false;
    if (copy == 2 && stop.signal == 0) {
      // A failed copy back is a partial save, unless the one retry that
      // some failures get went through.
      EXPECT_EQ(stopped.status, 0);
      retried = stopped.out == "unmounted " + name + " (saved to disk)\n";
      if (!retried) {
        EXPECT_EQ(stopped.out, "unmounted " + name + " (partial save)\n");
      }
    } else {
      EXPECT_NE(stopped.status, 0);
      EXPECT_EQ(stopped.out, "");
    }
    // Both copies run before the unmount: a stopped kelvane leaves the
    // volume mounted. Only a kill leaves no chance to make the RAM disk
    // writable again. A copy back whose rclone died is tried once more
    // after the unmount.
    const bool stoppedWhileMounted = copy == 1 || stop.signal != 0;
    const char* stoppedBeforeUnmount = stop.signal == SIGKILL ? "mounted, read-only" : "mounted";
    EXPECT_EQ(listedState(folder), stoppedWhileMounted ? stoppedBeforeUnmount
                                   : retried           ? "unmounted"
                                                       : "unmounted, folder behind snapshot");
    // A RAM disk left read-only: mount makes it writable again, or the
    // next unmount saves it as it is.
    const bool leftReadOnly = stoppedWhileMounted && stop.signal == SIGKILL;
    if (leftReadOnly && std::string(moment) == "middle") {
      Result writable = user.kelvane({"mount", folder.string()});
      EXPECT_EQ(writable.out, "mounted " + name + " at " + folder.string() + " (writable again)\n");
      EXPECT_EQ(listedState(folder), "mounted");
    }
    recover(folder, expected, /*mountFirst=*/!leftReadOnly);
    EXPECT_EQ(user.kelvane({"delete", "--force", folder.string()}).status, 0);
  }
}

// mount copies the folder into the snapshot (copy 1), mounts, then copies
// the snapshot into the RAM disk (copy 2).
TEST_P(DataSafetyTest, ARestoreStoppedAnywhereLosesNothing) {
  for (const CrashPoint& point : crashPoints()) {
    SCOPED_TRACE(point.name());
    const int copy = point.copy;
    const char* moment = point.moment;
    const Stop& stop = point.stop;
    const fs::path folder = user.home() / ("R" + std::to_string(point.index));
    ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "32M", "--save-on-unmount"}).status,
              0);
    fillTree(folder, 0, 40);
    ASSERT_EQ(user.kelvane({"unmount", folder.string()}).status, 0);
    const auto expected = tree(folder);
    stopAt(copy, moment, stop.signal == 0);
    Result stopped = runStopped({"mount", folder.string()}, stop.signal);
    clearControl();
    EXPECT_NE(stopped.status, 0);
    EXPECT_EQ(stopped.out, "");
    const std::string state = listedState(folder);
    EXPECT_EQ(state, copy == 1 ? "unmounted" : "mounted, restore incomplete");
    if (copy == 2) {
      // A user who goes on working in it: a new file stays. Then either
      // mount finishes the restore, or unmount does before it saves.
      testing::writeTextFile(folder / "written meanwhile", "kept");
      giveTo(folder / "written meanwhile", testUser.get());
      auto withNewFile = expected;
      withNewFile["written meanwhile"] = tree(folder)["written meanwhile"];
      const bool finishByMount =
          stop.signal == SIGKILL || stop.signal == SIGINT || stop.signal == SIGTERM;
      if (finishByMount) {
        Result finished = user.kelvane({"mount", folder.string()});
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_EQ(finished.out, "mounted " + folder.filename().string() + " at " + folder.string() +
                                    " (restore finished)\n");
        EXPECT_EQ(listedState(folder), "mounted");
      }
      recover(folder, withNewFile, /*mountFirst=*/false);
    } else {
      recover(folder, expected);
    }
    EXPECT_EQ(user.kelvane({"delete", "--force", folder.string()}).status, 0);
  }
}

// While a save copies into the folder beneath, that folder is attached for
// it alone: private (nothing mounted in it would appear anywhere else), and
// no RAM disk may be mounted inside it, since the detach would take it along.
// The power cut: the RAM disk gone without kelvane, and a new boot.
void cutThePower(const fs::path& folder, const fs::path& mountRecord) {
  ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
  nlohmann::json record = nlohmann::json::parse(testing::readTextFile(mountRecord));
  record["bootID"] = "an earlier boot";
  testing::writeTextFile(mountRecord, record.dump());
}

// A sync copies the RAM disk into a spare generation, again when the RAM
// disk changed during a copy, and only then puts it in the snapshot's
// place. Stopped anywhere in its first copy, or in the second one that a
// change during the first brings, and followed by a power cut, the next
// mount restores the last complete save exactly, and says which one it was.
TEST_P(DataSafetyTest, ASyncStoppedAnywhereLeavesTheLastSaveWhole) {
  int row = 0;
  for (const CrashPoint& point : crashPoints()) {
    {
      const char* moment = point.moment;
      const Stop& stop = point.stop;
      SCOPED_TRACE(point.name());
      const fs::path folder = user.home() / ("P" + std::to_string(row++));
      ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "64M", "--save-on-unmount"}).status,
                0);
      fillTree(folder, 0, 30);
      ASSERT_EQ(user.kelvane({"sync", folder.string()}).status, 0);
      const auto lastSave = tree(folder);
      const std::string id = registry()["volumes"][row - 1]["id"].get<std::string>();
      const fs::path container =
          user.dataHome() / "Kelvane" / "sync" / (folder.filename().string() + "-" + id);
      const std::string savedAt = nlohmann::json::parse(
          testing::readTextFile(container / "latest-content" / "state.json"))["lastSyncDate"];
      // Every file rewritten, some removed, more added: a torn or mixed
      // snapshot cannot pass for either save.
      for (int i = 0; i < 30; ++i) {
        testing::writeTextFile(folder / "deep" / "er" / ("f" + std::to_string(i)),
                               "rewritten " + std::to_string(i) + std::string(i * 53, 'y'));
      }
      fs::remove(folder / "big0");
      fillTree(folder, 30, 40);
      // Quiet from here on: a change seen during the copy would make the
      // sync copy again, and a stop of its first copy would not end it.
      std::this_thread::sleep_for(100ms);
      stopAt(point.copy, moment, stop.signal == 0);
      if (point.copy == 2) testing::writeTextFile(control / "at-1", "disturb");
      Result stopped = runStopped({"sync", folder.string()}, stop.signal);
      clearControl();
      EXPECT_NE(stopped.status, 0);
      EXPECT_EQ(stopped.out, "");
      cutThePower(folder, user.dataHome() / "Kelvane" / "mounts" / (id + ".json"));
      Result mount = user.kelvane({"mount", folder.string()});
      EXPECT_EQ(mount.status, 0) << mount.err;
      EXPECT_EQ(mount.err, "rdm: '" + folder.filename().string() +
                               "' was not unmounted by kelvane before the system stopped: what "
                               "was written to it after its last save (" +
                               savedAt + ", periodic sync) is lost\n");
      EXPECT_EQ(differences(tree(folder), lastSave), "");
      EXPECT_EQ(user.kelvane({"unmount", "--skip-save", folder.string()}).status, 0);
    }
  }
}

// The attach points under `covered` (covered/<uid>/<name>): none once
// what was attached there is detached.
std::vector<std::string> attachPointsLeft(const fs::path& covered) {
  std::vector<std::string> left;
  std::error_code none;
  for (const auto& user : fs::directory_iterator(covered, none)) {
    for (const auto& point : fs::directory_iterator(user.path(), none)) {
      left.push_back(point.path().string());
    }
  }
  return left;
}

TEST_P(DataSafetyTest, TheAttachedFolderBeneathTakesNothingIn) {
  // Shared, as "/" is on most machines: a copy of a shared mount would join
  // its peer group.
  ASSERT_EQ(::mount(user.root().c_str(), user.root().c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, user.root().c_str(), nullptr, MS_SHARED, nullptr), 0);
  const fs::path folder = mountedWithNewContent("Attached");
  const auto expected = tree(folder);
  const fs::path attachPoints = helper->runDirectory() / "covered";
  stopAt(2, "hold");
  Result saved;
  std::thread run([&] { saved = user.kelvane({"unmount", folder.string()}); });
  ASSERT_TRUE(waitFor("started"));
  const std::vector<std::string> attached = mountPointsUnder(attachPoints);
  ASSERT_EQ(attached.size(), 1u);
  const fs::path covered = attached[0];
  // Its own peer group, not the one of the mount it was copied from: what
  // is mounted in it does not appear beneath the RAM disk.
  auto peerGroupOf = [](const fs::path& mountPoint) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      if (line.find(" " + mountPoint.string() + " ") == std::string::npos) continue;
      const auto at = line.find(" shared:");
      return at == std::string::npos ? std::string()
                                     : line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    }
    return std::string("not mounted");
  };
  EXPECT_NE(peerGroupOf(user.root()), "");
  EXPECT_NE(peerGroupOf(covered), peerGroupOf(user.root()));
  Result inside = user.kelvane({"create", (covered / "new folder").string(), "-s", "8M"});
  EXPECT_NE(inside.status, 0);
  EXPECT_NE(inside.err.find("it is inside a folder beneath a RAM disk, attached for a save"),
            std::string::npos)
      << inside.err;
  testing::writeTextFile(control / "go", "");
  run.join();
  EXPECT_EQ(saved.out, "unmounted Attached (saved to disk)\n") << saved.err;
  EXPECT_EQ(mountPointsUnder(attachPoints), std::vector<std::string>{});
  EXPECT_EQ(attachPointsLeft(attachPoints), std::vector<std::string>{});
  EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the folder";
}

// A helper killed during a save leaves the folder beneath attached. Its
// record tells the next helper what it attached: the unmount through that
// one takes it back, and nothing else is detached.
TEST_P(DataSafetyTest, AFolderBeneathLeftByAKilledHelperIsTakenBack) {
  const fs::path folder = mountedWithNewContent("Left");
  const auto expected = tree(folder);
  const fs::path attachPoints = helper->runDirectory() / "covered";
  stopAt(2, "hold");
  Result saved;
  std::thread run([&] { saved = user.kelvane({"unmount", folder.string()}); });
  ASSERT_TRUE(waitFor("started"));
  ASSERT_EQ(mountPointsUnder(attachPoints).size(), 1u);
  ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
  helper->waitForExit();
  helper = std::make_unique<RunningHelper>(helperFolder);  // the same socket and record
  testing::writeTextFile(control / "go", "");
  run.join();
  EXPECT_EQ(saved.out, "unmounted Left (saved to disk)\n") << saved.err;
  EXPECT_EQ(mountPointsUnder(attachPoints), std::vector<std::string>{});
  EXPECT_EQ(attachPointsLeft(attachPoints), std::vector<std::string>{});
  EXPECT_NE(helper->log().find("left attached by an earlier helper"), std::string::npos)
      << helper->log();
  EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the folder";
}

// The helper mounts after kelvane gave up waiting for it (30 s): the RAM
// disk that appears later is known to be incomplete, and the next mount
// fills it.
TEST_P(DataSafetyTest, AMountTheHelperAnswersTooLateForIsFinishedLater) {
  const fs::path folder = mountedWithNewContent("Late");
  ASSERT_EQ(user.kelvane({"unmount", folder.string()}).status, 0);
  const auto expected = tree(folder);
  const fs::path slowFolder = user.root() / "slow-helper";
  fs::create_directory(slowFolder);
  // Helpers one after the other, as the machine's: one record.
  const std::string record = helper->runDirectory().string();
  helper = std::make_unique<RunningHelper>(
      slowFolder,
      std::vector<std::string>{"--test-pause-after-pin", "31000", "--run-directory", record});
  user.useHelper(helper->socketPath());

  Result late = user.kelvane({"mount", folder.string()});
  EXPECT_NE(late.status, 0);
  EXPECT_NE(late.err.find("Helper did not respond within 30s."), std::string::npos) << late.err;
  for (int i = 0; i < 100 && !MountPointProbe::isMountPoint(folder.string()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(MountPointProbe::isMountPoint(folder.string())) << "the helper never mounted";
  EXPECT_EQ(listedState(folder), "mounted, restore incomplete");
  const fs::path quickFolder = user.root() / "quick-helper";
  fs::create_directory(quickFolder);
  helper = std::make_unique<RunningHelper>(quickFolder,
                                           std::vector<std::string>{"--run-directory", record});
  user.useHelper(helper->socketPath());
  Result finished = user.kelvane({"mount", folder.string()});
  EXPECT_EQ(finished.out, "mounted Late at " + folder.string() + " (restore finished)\n")
      << finished.err;
  EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the RAM disk";
  recover(folder, expected, /*mountFirst=*/false);
}

// A helper stopped (an upgrade, say) while a save copies into the folder
// beneath the RAM disk waits a moment for the save (answering every call
// that arrives meanwhile at once: it is restarting), then leaves the folder
// attached and exits: detaching it would cut the rest of the copy off. The
// save ends through the next helper with everything in the folder, and its
// unmount takes the leftover attachment away.
TEST_P(DataSafetyTest, AHelperStoppedDuringASaveLeavesTheFolderAttached) {
  const fs::path folder = mountedWithNewContent("Stopped");
  const auto expected = tree(folder);
  const fs::path stoppingFolder = user.root() / "stopping-helper";
  fs::create_directory(stoppingFolder);
  const std::string record = helper->runDirectory().string();
  helper = std::make_unique<RunningHelper>(
      stoppingFolder,
      std::vector<std::string>{"--test-stop-grace", "3000", "--run-directory", record});
  const fs::path attachPoints = helper->runDirectory() / "covered";
  user.useHelper(helper->socketPath());
  stopAt(2, "hold");
  Result saved;
  std::thread run([&] { saved = user.kelvane({"unmount", folder.string()}); });
  ASSERT_TRUE(waitFor("started"));
  const std::vector<std::string> attached = mountPointsUnder(attachPoints);
  ASSERT_EQ(attached.size(), 1u);

  // A connection made before the stop, whose call comes after it.
  const UniqueFd early = unixsocket::connectTo(helper->socketPath());
  ASSERT_TRUE(early);
  ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
  for (int i = 0; i < 200 && helper->log().find("stopping:") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const fs::path late = user.root() / "late";
  protocol::writeFrame(early.get(),
                       protocol::encodeCall(protocol::MountCall{{8, late.string(), "late", false}}),
                       std::chrono::steady_clock::now() + std::chrono::seconds(2));
  const nlohmann::json lateReply =
      protocol::readFrame(early.get(), std::chrono::steady_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(lateReply.value("message", ""), protocol::kHelperStopping) << lateReply.dump();
  EXPECT_FALSE(MountPointProbe::isMountPoint(late.string()));
  const auto asked = std::chrono::steady_clock::now();
  const Result meanwhile =
      user.kelvane({"create", (user.home() / "Meanwhile").string(), "-s", "8M"});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
  EXPECT_EQ(meanwhile.status, 1);
  EXPECT_NE(meanwhile.err.find(protocol::kHelperStopping), std::string::npos) << meanwhile.err;
  EXPECT_EQ(helper->waitForExit(), 0);
  EXPECT_NE(
      helper->log().find("stopping: left in place what a reply gave uid " + std::to_string(uid())),
      std::string::npos)
      << helper->log();
  EXPECT_EQ(mountPointsUnder(attachPoints), attached);

  helper = std::make_unique<RunningHelper>(  // the same socket and record
      stoppingFolder, std::vector<std::string>{"--run-directory", record});
  testing::writeTextFile(control / "go", "");
  run.join();
  EXPECT_EQ(saved.out, "unmounted Stopped (saved to disk)\n") << saved.err;
  EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the folder";
  // The unmount took the attachment back: the RAM disk it showed is gone.
  EXPECT_EQ(mountPointsUnder(attachPoints), std::vector<std::string>{});
  EXPECT_EQ(attachPointsLeft(attachPoints), std::vector<std::string>{});

  clearControl();
  ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
  const Result again = user.kelvane({"unmount", folder.string()});
  EXPECT_EQ(again.out, "unmounted Stopped (saved to disk)\n") << again.err;
  EXPECT_EQ(mountPointsUnder(attachPoints), std::vector<std::string>{});
  EXPECT_EQ(attachPointsLeft(attachPoints), std::vector<std::string>{});
  EXPECT_EQ(differences(tree(folder), expected, true), "") << "in the folder";
}

// One kelvane at a time on a volume: the others wait a moment, then say who
// is busy with it and change nothing.
TEST_P(DataSafetyTest, ASecondCommandOnAVolumeIsToldItIsBusy) {
  const fs::path folder = mountedWithNewContent("Busy");
  const auto expected = tree(folder);
  stopAt(1, "hold");
  Result first;
  std::thread run([&] { first = user.kelvane({"unmount", folder.string()}); });
  ASSERT_TRUE(waitFor("started"));
  const std::string pid = std::to_string(std::stoi(testing::readTextFile(control / "kelvane.pid")));
  const std::vector<std::vector<std::string>> others = {{"unmount", folder.string()},
                                                        {"mount", folder.string()},
                                                        {"delete", "--force", folder.string()},
                                                        {"delete-keep-folder", folder.string()},
                                                        {"trash", "--force", folder.string()}};
  for (const auto& args : others) {
    SCOPED_TRACE(args[0]);
    Result second = user.kelvane(args);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "rdm: Busy is busy: another kelvane is working on it (pid " + pid +
                              ": kelvane unmount)\n");
    EXPECT_EQ(second.out, "");
  }
  testing::writeTextFile(control / "go", "");
  run.join();
  clearControl();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "unmounted Busy (saved to disk)\n");
  EXPECT_EQ(differences(tree(folder), expected), "");

  // Started at the same moment: one saves, the other is told why it did not.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
    fillTree(folder, 100 + round, 101 + round);
    const auto before = tree(folder);
    Result a, b;
    std::thread ta([&] { a = user.kelvane({"unmount", folder.string()}); });
    std::thread tb([&] { b = user.kelvane({"unmount", folder.string()}); });
    ta.join();
    tb.join();
    const Result& loser = a.status == 0 ? b : a;
    EXPECT_EQ((a.status == 0) + (b.status == 0), 1) << a.err << b.err;
    EXPECT_EQ(loser.status, 1);
    EXPECT_TRUE(loser.err.find("is busy") != std::string::npos ||
                loser.err == "rdm: 'Busy' is not currently mounted\n")
        << loser.err;
    EXPECT_FALSE(MountPointProbe::isMountPoint(folder.string()));
    EXPECT_EQ(differences(tree(folder), before), "");
  }
}

// Two creates at once never lose a registration: each volume is registered
// once and can be managed afterwards.
TEST_P(DataSafetyTest, CreatesAtTheSameMomentAllRegister) {
  auto both = [&](std::vector<std::string> first, std::vector<std::string> second) {
    std::pair<Result, Result> results;
    std::thread ta([&] { results.first = user.kelvane(first); });
    std::thread tb([&] { results.second = user.kelvane(second); });
    ta.join();
    tb.join();
    return results;
  };
  auto registered = [&](const fs::path& folder) {
    int count = 0;
    const nlohmann::json entries = registry()["volumes"];
    for (const auto& v : entries) count += v["mountPath"] == folder.string();
    return count;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const fs::path a = user.home() / ("A" + std::to_string(round));
    const fs::path b = user.home() / ("B" + std::to_string(round));
    auto [ra, rb] = both({"create", a.string(), "-s", "8M"}, {"create", b.string(), "-s", "8M"});
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(registered(a), 1);
    EXPECT_EQ(registered(b), 1);
    auto [da, db] = both({"delete", "--force", a.string()}, {"delete", "--force", b.string()});
    EXPECT_EQ(da.status, 0) << da.err;
    EXPECT_EQ(db.status, 0) << db.err;
    EXPECT_EQ(registry()["volumes"].size(), 0u);
    EXPECT_FALSE(MountPointProbe::isMountPoint(a.string()));
    EXPECT_FALSE(MountPointProbe::isMountPoint(b.string()));
  }
  // The same folder twice: one registers it, the other is told.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const fs::path same = user.home() / ("Same" + std::to_string(round));
    auto [r1, r2] =
        both({"create", same.string(), "-s", "8M"}, {"create", same.string(), "-s", "8M"});
    EXPECT_EQ((r1.status == 0) + (r2.status == 0), 1) << r1.err << r2.err;
    EXPECT_NE((r1.status == 0 ? r2 : r1).err.find("already"), std::string::npos);
    EXPECT_EQ(registered(same), 1);
    EXPECT_EQ(user.kelvane({"unmount", same.string()}).status, 0);
  }
}

// Without the state file and the pending marker the next mount would take
// the folder for the newest content: a save that cannot write them stops
// before the unmount.
TEST_P(DataSafetyTest, ASaveThatCannotRecordItselfDoesNotUnmount) {
  const fs::path folder = mountedWithNewContent("Rec");
  const auto expected = tree(folder);
  const fs::path container = user.dataHome() / "Kelvane" / "sync" /
                             ("Rec-" + registry()["volumes"][0]["id"].get<std::string>());
  for (const fs::path& readOnly : {container / "latest-content", container}) {
    SCOPED_TRACE(readOnly.filename().string());
    fs::permissions(readOnly, fs::perms(0555));
    Result r = user.kelvane({"unmount", folder.string()});
    fs::permissions(readOnly, fs::perms(0755));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("rdm: cannot ")) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("Permission denied; 'Rec' is still mounted; nothing was "
                        "unmounted\n"))
        << r.err;
    EXPECT_TRUE(MountPointProbe::isMountPoint(folder.string()));
    EXPECT_EQ(differences(tree(folder), expected), "");
  }
  EXPECT_EQ(user.kelvane({"unmount", folder.string()}).status, 0);
  EXPECT_EQ(differences(tree(folder), expected), "");
}

// After a save that stopped before the folder was brought up to date, the
// snapshot is the only copy of the newest content.
TEST_P(DataSafetyTest, EndingAVolumeWhoseFolderIsBehind) {
  const fs::path folder = mountedWithNewContent("Keep");
  const auto expected = tree(folder);
  stopAt(2, "start");
  runStopped({"unmount", folder.string()}, SIGKILL);
  clearControl();
  const std::string f = folder.string();
  const std::string notice =
      "rdm: the snapshot of Keep holds content that never reached its "
      "folder at " +
      f + "; it will be discarded\n";

  Result no = user.kelvane({"delete", f}, "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_EQ(no.err,
            notice + "Permanently delete Keep and its folder at " + f + "? [y/N] rdm: aborted\n");
  Result noTrash = user.kelvane({"trash", f}, "\n");
  EXPECT_EQ(noTrash.status, 1);
  EXPECT_EQ(noTrash.err,
            notice + "Move Keep's folder at " + f + " to the Trash anyway? [y/N] rdm: aborted\n");

  // delete-keep-folder brings the folder up to date first, or keeps everything.
  stopAt(1, "start", /*killRClone=*/true);
  testing::writeTextFile(control / "at-2", "start");
  Result failed = user.kelvane({"delete-keep-folder", f});
  clearControl();
  EXPECT_NE(failed.status, 0);
  EXPECT_NE(failed.err.find("; nothing was deleted, and the next mount restores the newest "
                            "content\n"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(listedState(folder), "unmounted, folder behind snapshot");

  Result kept = user.kelvane({"delete-keep-folder", f});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, "deleted Keep (folder kept at " + f + ")\n");
  EXPECT_EQ(differences(tree(folder), expected, true), "");
  EXPECT_EQ(registry()["volumes"].size(), 0u);
}

// Another program unmounts the RAM disk while its save copies it: the copy
// stops rather than go on from the folder beneath, and the snapshot keeps
// the last save.
TEST_P(DataSafetyTest, ARAMDiskUnmountedDuringItsSaveLeavesTheSnapshotAlone) {
  const fs::path folder = mountedWithNewContent("Gone");
  const fs::path snapshot = user.dataHome() / "Kelvane" / "sync" /
                            ("Gone-" + registry()["volumes"][0]["id"].get<std::string>()) /
                            "latest-content" / "snapshot";
  const auto lastSave = tree(snapshot);
  stopAt(1, "hold");
  Result r;
  std::thread run([&] { r = user.kelvane({"unmount", folder.string()}); });
  ASSERT_TRUE(waitFor("started"));
  EXPECT_EQ(spawnAndCollect("/usr/bin/umount", {"-l", folder.string()}).status, 0);
  testing::writeTextFile(control / "go", "");
  run.join();
  clearControl();
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "rdm: Sync failed: the RAM disk at " + folder.string() +
                       " was unmounted by another program while it was being saved; the "
                       "snapshot keeps the previous save\n");
  EXPECT_EQ(differences(tree(snapshot), lastSave), "");
  EXPECT_FALSE(fs::exists(snapshot.parent_path().parent_path() / "mirror-pending.json"));
}

// Before its save the RAM disk is made read-only; a file open for writing
// stops the unmount there, naming who holds it.
TEST_P(DataSafetyTest, AWriterHoldingAFileOpenStopsTheUnmount) {
  const fs::path folder = mountedWithNewContent("Held");
  const fs::path ready = control / "writer-ready";
  UserProcess writer(testUser.get(),
                     "exec 3>>notes.txt; touch " + ready.string() + "; exec sleep 60", folder);
  ASSERT_TRUE(waitFor("writer-ready"));
  const auto expected = tree(folder);

  Result r = user.kelvane({"unmount", folder.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("rdm: 'Held' has files open for writing; nothing was saved or "
                        "unmounted, and it stays mounted and writable. Close them, then "
                        "unmount again.\n  pid " +
                        std::to_string(writer.pid()) + " (sleep) "))
      << r.err;
  EXPECT_NE(r.err.find((folder / "notes.txt").string()), std::string::npos) << r.err;
  EXPECT_TRUE(MountPointProbe::isMountPoint(folder.string()));
  EXPECT_EQ(differences(tree(folder), expected), "");
  EXPECT_EQ(listedState(folder), "mounted");  // and writable
  testing::writeTextFile(folder / "after", "still writable");
  giveTo(folder / "after", testUser.get());

  writer.stop();

  // A file deleted while a program still reads it keeps the file system as
  // a whole from turning read-only, but not the RAM disk's mount: no writer
  // there, and the save goes on.
  testing::writeTextFile(folder / "gone.txt", "read, then deleted");
  giveTo(folder / "gone.txt", testUser.get());
  const fs::path reading = control / "reader-ready";
  UserProcess reader(testUser.get(),
                     "exec 3<gone.txt; touch " + reading.string() + "; exec sleep 60", folder);
  ASSERT_TRUE(waitFor("reader-ready"));
  fs::remove(folder / "gone.txt");
  const auto all = tree(folder);
  Result saved = user.kelvane({"unmount", folder.string()});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "unmounted Held (saved to disk)\n");
  EXPECT_EQ(differences(tree(folder), all), "");
}

// A shell appends to a log in the RAM disk, line after line, while the
// volume is saved and unmounted: every line it was told it had written is in
// the folder afterwards, and again in the RAM disk of the next mount. A line
// written after the save began fails where the shell sees it; a shell that
// names the log by its full path writes into the folder once the RAM disk is
// gone, and nothing overwrites that.
TEST_P(DataSafetyTest, WritesDuringTheSaveAreSavedOrFailVisibly) {
  for (const bool fullPath : {false, true}) {
    SCOPED_TRACE(fullPath ? "by full path" : "from a shell inside");
    const fs::path folder = mountedWithNewContent(fullPath ? "LogByPath" : "Log");
    const fs::path acks = control / "acks";
    fs::remove(acks);
    const std::string log = fullPath ? (folder / "log.txt").string() : "log.txt";
    UserProcess appender(testUser.get(),
                         "exec 2>/dev/null; i=0; while [ $i -lt 100000 ]; do i=$((i+1)); "
                         "if echo line $i >> '" +
                             log + "'; then echo $i >> " + acks.string() + "; fi; done",
                         folder);
    ASSERT_TRUE(waitFor("acks"));
    Result r = user.kelvane({"unmount", folder.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (fullPath) {
      // Lines written into the folder itself, after the unmount.
      const std::size_t atUnmount = testing::readTextFile(acks).size();
      for (int i = 0; i < 500 && testing::readTextFile(acks).size() == atUnmount; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_GT(testing::readTextFile(acks).size(), atUnmount);
    }
    appender.stop();
    std::vector<std::string> told;
    std::istringstream ackLines(testing::readTextFile(acks));
    for (std::string line; std::getline(ackLines, line);) told.push_back("line " + line + "\n");
    EXPECT_GT(told.size(), 0u);
    auto missingIn = [&](const std::string& text) {
      return std::count_if(told.begin(), told.end(), [&](const std::string& line) {
        return text.find(line) == std::string::npos;
      });
    };
    EXPECT_EQ(missingIn(testing::readTextFile(folder / "log.txt")), 0)
        << "of " << told.size() << " lines the shell was told were written, in the folder";
    ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
    EXPECT_EQ(missingIn(testing::readTextFile(folder / "log.txt")), 0)
        << "of " << told.size() << " lines the shell was told were written, after mounting";
    EXPECT_EQ(user.kelvane({"delete", "--force", folder.string()}).status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AsAUser, DataSafetyTest, ::testing::Values(true),
                         [](const auto&) { return "user"; });

}  // namespace
}  // namespace kelvane::e2e
