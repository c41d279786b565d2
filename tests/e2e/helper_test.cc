// KelvaneHelper as it runs: root, on its own socket, called by an
// unprivileged test user. Every refusal must leave nothing mounted, created
// or changed, and the helper must keep serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/system/mount_point_probe.h"
#include "platform/spawn.h"
#include "platform/unix_socket.h"
#include "protocol/frame.h"
#include "tests/e2e/helper_fixture.h"
#include "tests/e2e/kelvane_runner.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string mountCall(const std::string& path, long long size = 16) {
  return json{{"selector", "mountWithRequest:reply:"},
              {"arguments",
               {{{"$class", "RAMDiskMountRequest"},
                 {"sizeInMB", size},
                 {"mountPath", path},
                 {"volumeName", "v"},
                 {"nobrowse", false}}}}}
      .dump();
}

std::string unmountCall(const std::string& path) {
  return json{{"selector", "unmountWithMountPath:reply:"}, {"arguments", {path}}}.dump();
}

const std::string kPing = R"({"selector": "pingWithReply:", "arguments": []})";

std::string mountFailure(std::int64_t code, const std::string& message) {
  return json{{"mountedPath", nullptr}, {"code", code}, {"message", message}}.dump();
}

std::string codeReply(std::int64_t code, const std::string& message) {
  return json{{"code", code}, {"message", message}}.dump();
}

const std::string kUnmounted = R"({"code":0,"message":null})";

uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Mounts strictly below `folder`.
int mountsUnder(const fs::path& folder) {
  const auto points = mountPointsUnder(folder);
  return static_cast<int>(std::count_if(
      points.begin(), points.end(), [&](const std::string& p) { return p != folder.string(); }));
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper and its mounts need root";
    fs::permissions(temp.path(), fs::perms(0755));
    user = std::make_unique<TestUser>();
    programs = std::make_unique<TestPrograms>(temp.path());
    helper = std::make_unique<RunningHelper>(temp.path());
    own = temp / "own";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), user->uid, user->gid), 0);
  }
  void TearDown() override {
    if (HasFailure() && helper) std::cerr << "helper log:\n" << helper->log();
    helper.reset();
    unmountEverythingUnder(temp.path());
  }

  std::string asUser(const std::string& payload, long declared = -1) {
    return callHelper(*programs, user.get(), helper->socketPath(), payload, declared);
  }
  std::string asRoot(const std::string& payload) {
    return callHelper(*programs, nullptr, helper->socketPath(), payload);
  }
  // Makes a folder owned by the test user.
  fs::path ownedFolder(const std::string& name) {
    fs::path p = own / name;
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), user->uid, user->gid), 0);
    return p;
  }

  testing::TempDir temp;
  std::unique_ptr<TestUser> user;
  std::unique_ptr<TestPrograms> programs;
  std::unique_ptr<RunningHelper> helper;
  fs::path own;
};

TEST_F(HelperTest, AUserMountsInItsOwnFolderAndTheRAMDiskIsItsOwn) {
  const std::string path = (own / "a" / "b").string();
  EXPECT_EQ(asUser(mountCall(path, 32)),
            json({{"mountedPath", path}, {"code", 0}, {"message", nullptr}}).dump());
  EXPECT_TRUE(MountPointProbe::isMountPoint(path));
  EXPECT_EQ(ownerOf(own / "a"), user->uid);  // created under the user's identity
  EXPECT_EQ(ownerOf(path), user->uid);       // the tmpfs root
  const std::string options = mountOptionsAt(path);
  EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
  EXPECT_NE(options.find("nodev"), std::string::npos) << options;
  EXPECT_NE(options.find("size=32768k"), std::string::npos) << options;
  // One file or folder per 4 KiB: each takes memory the size does not count.
  EXPECT_NE(options.find("nr_inodes=8192"), std::string::npos) << options;
  EXPECT_NE(options.find("uid=" + std::to_string(user->uid)), std::string::npos) << options;

  EXPECT_EQ(asUser(unmountCall(path)), kUnmounted);
  EXPECT_FALSE(MountPointProbe::isMountPoint(path));
  EXPECT_EQ(ownerOf(path), user->uid);               // the folder stays, still the user's
  EXPECT_EQ(asUser(unmountCall(path)), kUnmounted);  // not mounted: success
}

TEST_F(HelperTest, MountRefusalsChangeNothingAndTheHelperKeepsServing) {
  const fs::path rootOwned = temp / "rootowned";
  fs::create_directory(rootOwned);
  const fs::path real = ownedFolder("real");
  fs::create_directory_symlink(real, own / "link");
  const std::string good = R"("$class": "RAMDiskMountRequest", "volumeName": "v", "mountPath": ")" +
                           (own / "x").string() + "\"";
  auto call = [](const std::string& request) {
    return R"({"selector": "mountWithRequest:reply:", "arguments": [)" + request + "]}";
  };
  struct Case {
    const char* name;
    std::string payload;
    std::string reply;
    long declared = -1;
  };
  const std::string R =
      ". This location is reserved by macOS for app sandboxes and cannot be used "
      "as a mount point.";
  const Case cases[] = {
      {"another user's folder", mountCall(rootOwned.string()),
       mountFailure(1, "Cannot mount RAM disk at " + rootOwned.string() +
                           ": the folder belongs to another user.")},
      {"sticky shared folder", mountCall("/tmp"),
       mountFailure(1, "Cannot mount RAM disk at /tmp: the folder belongs to another user.")},
      {"link in the path", mountCall((own / "link" / "x").string()),
       mountFailure(1, "Cannot mount RAM disk at " + (own / "link" / "x").string() +
                           ": the path contains a symbolic link.")},
      {"link as the mount point", mountCall((own / "link").string()),
       mountFailure(1, "Cannot mount RAM disk at " + (own / "link").string() +
                           ": the path contains a symbolic link.")},
      {"folders to create below a link", mountCall((own / "link" / "new" / "deeper").string()),
       mountFailure(1, "Cannot mount RAM disk at " + (own / "link" / "new" / "deeper").string() +
                           ": the path contains a symbolic link.")},
      {"creating where the user may not", mountCall((rootOwned / "new").string()),
       mountFailure(1, "Cannot create directory at " + (rootOwned / "new").string() +
                           ": Permission denied.")},
      {"reserved tree", mountCall("/Users/x/Library/Containers/y"),
       mountFailure(3, "Cannot mount RAM disk at /Users/x/Library/Containers/y" + R)},
      {"relative path", mountCall("own/x"),
       mountFailure(1,
                    "Cannot mount RAM disk at own/x: the path must be absolute, without \".\" "
                    "or \"..\" components.")},
      {"dot-dot", mountCall((own / ".." / "rootowned").string()),
       mountFailure(1, "Cannot mount RAM disk at " + (own / ".." / "rootowned").string() +
                           ": the path must be absolute, without \".\" or \"..\" components.")},
      {"no size", mountCall((own / "x").string(), 0),
       mountFailure(1, "Cannot mount RAM disk at " + (own / "x").string() +
                           ": the size must be at least 1 MB.")},
      {"identity smuggled into the request", call("{" + good + R"(, "uid": 0})"), "closed"},
      {"identity smuggled into the call",
       R"({"selector": "pingWithReply:", "arguments": [], "uid": 0})", "closed"},
      {"oversized frame", kPing, "closed", 70000},
      {"truncated frame", kPing, "closed", 100},
      {"not JSON", "{\"selector\": ", "closed"},
      {"unknown selector", R"({"selector": "rmWithPath:reply:", "arguments": ["/"]})", "closed"},
      {"unknown class", call(R"({"$class": "NSURL", "mountPath": "/x", "volumeName": "v"})"),
       "closed"},
      {"path not a string",
       call(R"({"$class": "RAMDiskMountRequest", "mountPath": 5, "volumeName": "v"})"), "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asUser(c.payload, c.declared), c.reply);
    EXPECT_EQ(mountsUnder(temp.path()), 0);
    EXPECT_EQ(asUser(kPing), "{}");  // still serving
  }
  EXPECT_FALSE(fs::exists(rootOwned / "new"));
  EXPECT_FALSE(fs::exists(real / "x"));
  EXPECT_FALSE(fs::exists(real / "new"));
  EXPECT_FALSE(fs::exists(own / "x"));
  EXPECT_FALSE(fs::exists("/Users/x"));
  EXPECT_EQ(ownerOf(rootOwned), 0u);
  EXPECT_TRUE(helper->isRunning());
}

TEST_F(HelperTest, UnmountRefusalsLeaveTheMountInPlace) {
  // A tmpfs of root's.
  const fs::path rootMount = temp / "rootmnt";
  EXPECT_EQ(asRoot(mountCall(rootMount.string())),
            json({{"mountedPath", rootMount.string()}, {"code", 0}, {"message", nullptr}}).dump());
  EXPECT_EQ(asUser(unmountCall(rootMount.string())),
            codeReply(1, "Cannot unmount " + rootMount.string() +
                             ": the RAM disk belongs to another user."));
  EXPECT_TRUE(MountPointProbe::isMountPoint(rootMount.string()));

  // A mount of another kind in the user's own folder.
  const fs::path other = ownedFolder("ramfs");
  ASSERT_EQ(::mount("ramfs", other.c_str(), "ramfs", MS_NOSUID | MS_NODEV, nullptr), 0);
  EXPECT_EQ(asUser(unmountCall(other.string())),
            codeReply(1, "Cannot unmount " + other.string() + ": it is not a tmpfs mount."));
  EXPECT_TRUE(MountPointProbe::isMountPoint(other.string()));

  // The user's own tmpfs, reached through a link or below its root.
  const fs::path mine = own / "mine";
  asUser(mountCall(mine.string()));
  ASSERT_TRUE(MountPointProbe::isMountPoint(mine.string()));
  fs::create_directory_symlink(mine, own / "to-mine");
  EXPECT_EQ(asUser(unmountCall((own / "to-mine").string())),
            codeReply(1, "Cannot unmount " + (own / "to-mine").string() +
                             ": the path contains a symbolic link."));
  const std::string inside = (mine / "sub").string();
  ASSERT_EQ(callHelper(*programs, user.get(), helper->socketPath(), kPing), "{}");
  fs::create_directory(inside);
  EXPECT_EQ(asUser(unmountCall(inside)), kUnmounted);  // nothing mounted there
  EXPECT_TRUE(MountPointProbe::isMountPoint(mine.string()));

  // Root may unmount any tmpfs.
  EXPECT_EQ(asRoot(unmountCall(mine.string())), kUnmounted);
  EXPECT_FALSE(MountPointProbe::isMountPoint(mine.string()));
}

// The helper's own command line: help and version, no second helper on a
// socket one answers, and the socket file gone with the helper that made it.
TEST_F(HelperTest, ItsCommandLineAndItsSocketFile) {
  const SpawnResult help = spawnAndCollect(KELVANE_HELPER_BINARY, {"--help"}, {});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--run-directory PATH"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("--test-"), std::string::npos) << help.out;
  const SpawnResult version = spawnAndCollect(KELVANE_HELPER_BINARY, {"--version"}, {});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("KelvaneHelper ") + KELVANE_VERSION + "\n");

  const fs::path run = temp / "second-run";
  const SpawnResult second =
      spawnAndCollect(KELVANE_HELPER_BINARY,
                      {"--socket", helper->socketPath(), "--run-directory", run.string()}, {});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another KelvaneHelper answers on " + helper->socketPath()),
            std::string::npos)
      << second.err;
  // The first still serves.
  EXPECT_EQ(spawnAndCollect(KELVANE_HELPER_BINARY, {"--ping", "--socket", helper->socketPath()}, {})
                .status,
            0);

  helper.reset();  // stopped as systemctl stops it
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "helper.sock")));
}

TEST_F(HelperTest, SwappingThePathAfterItIsPinnedChangesNothing) {
  const fs::path slowFolder = temp / "slow";
  fs::create_directory(slowFolder);
  RunningHelper slow(slowFolder, {"--test-pause-after-pin", "1000"});
  const fs::path target = temp / "target";  // root's, where the user may not mount
  fs::create_directory(target);
  const fs::path dir = ownedFolder("dir");

  std::string reply;
  std::thread client([&] {
    reply = callHelper(*programs, user.get(), slow.socketPath(), mountCall(dir.string()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the helper has pinned dir
  fs::rename(dir, own / "dir.orig");
  fs::create_directory_symlink(target, dir);
  client.join();

  // Looked at again under the call's locks, the name leads elsewhere now:
  // nothing is mounted, neither where the link leads nor on the folder.
  EXPECT_EQ(reply, mountFailure(1, "Cannot mount RAM disk at " + dir.string() +
                                       ": the path contains a symbolic link."));
  EXPECT_FALSE(MountPointProbe::isMountPoint(target.string()));
  EXPECT_FALSE(MountPointProbe::isMountPoint((own / "dir.orig").string()));
  EXPECT_EQ(mountsUnder(temp.path()), 0);
}

// A helper that finds no record of its own (the first start after an
// upgrade from one that kept none) takes on the RAM disks it finds, one per
// file system, the first mounted: a user can still unmount hers, but not
// root's bind of it, and there is no folder beneath to attach, as the
// record of what it covers is missing.
TEST_F(HelperTest, AHelperWithoutARecordTakesOnTheRAMDisksItFinds) {
  const fs::path mine = ownedFolder("earlier");
  ASSERT_EQ(asUser(mountCall(mine.string())),
            json({{"mountedPath", mine.string()}, {"code", 0}, {"message", nullptr}}).dump());
  const fs::path view = temp / "view";
  fs::create_directory(view);
  ASSERT_EQ(::mount(mine.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0);
  const fs::path laterFolder = temp / "later";
  fs::create_directory(laterFolder);
  helper = std::make_unique<RunningHelper>(
      laterFolder, std::vector<std::string>{"--run-directory", (laterFolder / "run").string()});
  EXPECT_NE(helper->log().find("took on the RAM disk at " + mine.string() +
                               " uid=" + std::to_string(user->uid)),
            std::string::npos)
      << helper->log();
  EXPECT_EQ(asUser(unmountCall(view.string())),
            json({{"code", 1},
                  {"message", "Cannot unmount " + view.string() +
                                  ": it is not a RAM disk that the helper mounted."}})
                .dump());
  const std::string covered =
      json({{"selector", "openCoveredFolderWithMountPath:reply:"}, {"arguments", {mine.string()}}})
          .dump();
  EXPECT_EQ(asUser(covered),
            json({{"mountedPath", nullptr},
                  {"code", 1},
                  {"message", "Cannot open the folder beneath " + mine.string() +
                                  ": an earlier helper mounted it, and did not record the folder "
                                  "beneath."}})
                .dump());
  EXPECT_EQ(asUser(unmountCall(mine.string())), kUnmounted);
  EXPECT_FALSE(MountPointProbe::isMountPoint(mine.string()));
  EXPECT_TRUE(MountPointProbe::isMountPoint(view.string()));
}

// A stop (SIGTERM from systemctl stop or an upgrade, SIGINT) lets the call
// under way finish and reply, then the helper exits with status 0.
TEST_F(HelperTest, AStopLetsTheCallUnderWayFinish) {
  const fs::path dir = ownedFolder("stopped");
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const fs::path slowFolder = temp / ("slow" + std::to_string(signal));
    fs::create_directory(slowFolder);
    // The one record of the machine's helper: the next one unmounts.
    RunningHelper slow(slowFolder, {"--test-pause-after-pin", "1000", "--run-directory",
                                    helper->runDirectory().string()});
    std::string reply;
    std::thread client([&] {
      reply = callHelper(*programs, user.get(), slow.socketPath(), mountCall(dir.string()));
    });
    for (int i = 0; i < 200 && slow.log().find("mount called") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(::kill(slow.pid(), signal) == 0);
    for (int i = 0; i < 200 && slow.log().find("stopping:") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Meanwhile connections that never send a call keep coming, as many
    // as a caller may have: the helper ends all the same, once the call
    // under way is answered and those it took are refused.
    std::atomic<bool> ended = false;
    std::thread flood([&] {
      std::vector<UniqueFd> open;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
      while (!ended && std::chrono::steady_clock::now() < until) {
        UniqueFd connection = unixsocket::connectTo(slow.socketPath());
        if (connection) open.push_back(std::move(connection));
        if (open.size() > 3) open.erase(open.begin());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    client.join();
    EXPECT_EQ(reply,
              json({{"mountedPath", dir.string()}, {"code", 0}, {"message", nullptr}}).dump());
    EXPECT_TRUE(MountPointProbe::isMountPoint(dir.string()));
    EXPECT_EQ(slow.waitForExit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(6));
    ended = true;
    flood.join();
    EXPECT_NE(slow.log().find("stopping: starting no more calls; 1 still being served"),
              std::string::npos)
        << slow.log();
    EXPECT_EQ(callHelper(*programs, user.get(), helper->socketPath(), unmountCall(dir.string())),
              kUnmounted);
  }
}

// A call that never ends (paused here; in life, stuck in a user's FUSE
// file system that does not answer) holds a stop up only until the stop's
// deadline, and what it had begun is not done.
TEST_F(HelperTest, AStopWaitsForAStuckCallOnlyUntilItsDeadline) {
  const fs::path dir = ownedFolder("stuck");
  const fs::path stuckFolder = temp / "stuck-helper";
  fs::create_directory(stuckFolder);
  RunningHelper stuck(stuckFolder, {"--test-pause-after-pin", "60000", "--test-stop-deadline",
                                    "1000", "--run-directory", helper->runDirectory().string()});
  std::string reply;
  std::thread client([&] {
    reply = callHelper(*programs, user.get(), stuck.socketPath(), mountCall(dir.string()));
  });
  for (int i = 0; i < 200 && stuck.log().find("mount called") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(stuck.pid(), SIGTERM), 0);
  EXPECT_EQ(stuck.waitForExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  client.join();
  EXPECT_EQ(reply.find("\"code\":0"), std::string::npos) << reply;
  EXPECT_FALSE(MountPointProbe::isMountPoint(dir.string()));
  EXPECT_NE(stuck.log().find("stopped, leaving 1 call(s) that did not end within 1 s"),
            std::string::npos)
      << stuck.log();
}

// A helper killed after it attached a folder beneath but before it
// recorded that leaves a mount in an attach point that no record knows:
// the next helper takes it back, and nothing else there.
TEST_F(HelperTest, AnAttachmentNoRecordKnowsIsTakenBackAtStart) {
  const fs::path shown = ownedFolder("shown");
  std::ofstream(shown / "marker").flush();
  // The earlier helper is gone before the next starts (it, too, takes back
  // what it finds once it has started).
  const fs::path run = helper->runDirectory();
  helper.reset();
  const fs::path left = run / "covered" / std::to_string(user->uid) / "7";
  fs::create_directories(left);
  ASSERT_EQ(::mount(shown.c_str(), left.c_str(), nullptr, MS_BIND, nullptr), 0);
  // One made and never attached on: the helper was killed in between.
  const fs::path empty = left.parent_path() / "8";
  fs::create_directory(empty);
  const fs::path nextFolder = temp / "next";
  fs::create_directory(nextFolder);
  RunningHelper next(nextFolder, {"--run-directory", run.string()});
  for (int i = 0; i < 1000 && next.log().find("empty attach points") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(next.log().find("detached what is attached at " + left.string() +
                            ", left unrecorded by an earlier helper"),
            std::string::npos)
      << next.log();
  EXPECT_FALSE(MountPointProbe::isMountPoint(left.string()));
  EXPECT_FALSE(fs::exists(left / "marker"));
  EXPECT_TRUE(fs::exists(shown / "marker"));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_NE(next.log().find("removed 1 empty attach points an earlier helper left"),
            std::string::npos);
}

// Two calls for one folder at once, while its parent is renamed (so that
// the second cannot tell by the path that the first mounted there).
TEST_F(HelperTest, TwoMountsOnOneFolderAtOnceMakeOneRAMDisk) {
  const fs::path slowFolder = temp / "slow";
  fs::create_directory(slowFolder);
  RunningHelper slow(slowFolder, {"--test-pause-after-pin", "600"});
  const fs::path parent = ownedFolder("parent");
  const fs::path dir = ownedFolder("parent/twice");
  std::string replies[2];
  std::thread calls[2];
  for (int i = 0; i < 2; ++i) {
    calls[i] = std::thread([&, i] {
      replies[i] = callHelper(*programs, user.get(), slow.socketPath(), mountCall(dir.string()));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both have pinned it
  fs::rename(parent, own / "renamed");
  for (auto& call : calls) call.join();
  std::sort(std::begin(replies), std::end(replies));
  EXPECT_EQ(replies[0],
            json({{"mountedPath", dir.string()}, {"code", 0}, {"message", nullptr}}).dump());
  EXPECT_EQ(replies[1], mountFailure(1, "Cannot mount RAM disk at " + dir.string() +
                                            ": it is already a RAM disk."));
  EXPECT_EQ(mountsUnder(temp.path()), 1);
}

TEST_F(HelperTest, StartedWithASocketFromSystemd) {
  const fs::path folder = temp / "activated";
  fs::create_directory(folder);
  RunningHelper activated(folder, {}, RunningHelper::Start::socketActivated);
  const fs::path path = own / "activated";
  EXPECT_EQ(callHelper(*programs, user.get(), activated.socketPath(), mountCall(path.string())),
            json({{"mountedPath", path.string()}, {"code", 0}, {"message", nullptr}}).dump());
  EXPECT_EQ(callHelper(*programs, user.get(), activated.socketPath(), unmountCall(path.string())),
            kUnmounted);
  EXPECT_NE(activated.log().find("listening for calls on the socket systemd passed"), std::string::npos) << activated.log();
}

TEST_F(HelperTest, TwoClientsAtOnce) {
  const fs::path first = own / "first", second = own / "second";
  std::string replies[2];
  auto mountThenUnmount = [&](const fs::path& path, std::string& reply) {
    reply = asUser(mountCall(path.string()));  // two statements: the order matters
    reply += asUser(unmountCall(path.string()));
  };
  std::thread a(mountThenUnmount, first, std::ref(replies[0]));
  std::thread b(mountThenUnmount, second, std::ref(replies[1]));
  a.join();
  b.join();
  for (const auto& [reply, path] : {std::pair{replies[0], first}, std::pair{replies[1], second}}) {
    EXPECT_EQ(reply,
              json({{"mountedPath", path.string()}, {"code", 0}, {"message", nullptr}}).dump() +
                  kUnmounted);
  }
  EXPECT_EQ(mountsUnder(temp.path()), 0);
}

// A caller that stopped waiting and went away before the helper read its
// call (the helper was starting, or stopped here): the call is not carried
// out, so that no freeze, say, is left behind with no save to end it.
TEST_F(HelperTest, ACallWhoseCallerLeftBeforeItWasReadChangesNothing) {
  const fs::path disk = ownedFolder("left"), fresh = ownedFolder("fresh");
  ASSERT_EQ(asUser(mountCall(disk.string())),
            json({{"mountedPath", disk.string()}, {"code", 0}, {"message", nullptr}}).dump());
  const std::string before = mountOptionsAt(disk.string());
  struct Case {
    json call;
    std::string selector;
  };
  const Case cases[] = {
      {{{"selector", "setReadOnlyWithMountPath:readOnly:reply:"},
        {"arguments", {disk.string(), true}}},
       "setReadOnlyWithMountPath:readOnly:reply:"},
      {{{"selector", "resizeWithMountPath:sizeInMB:reply:"}, {"arguments", {disk.string(), 32}}},
       "resizeWithMountPath:sizeInMB:reply:"},
      {json::parse(unmountCall(disk.string())), "unmountWithMountPath:reply:"},
      {json::parse(mountCall(fresh.string())), "mountWithRequest:reply:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    ASSERT_EQ(::kill(helper->pid(), SIGSTOP), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, helper->socketPath().c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
      protocol::writeFrame(fd, c.call, std::chrono::steady_clock::now() + std::chrono::seconds(2));
      ::_exit(0);  // gone, as a caller whose time ran out
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(::kill(helper->pid(), SIGCONT), 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string said = "left before its " + c.selector + " was served; nothing was done";
    for (int i = 0; i < 100 && helper->log().find(said) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(helper->log().find(said), std::string::npos) << helper->log();
    EXPECT_EQ(mountOptionsAt(disk.string()), before);
    EXPECT_FALSE(MountPointProbe::isMountPoint(fresh.string()));
  }
  // The helper serves the next call as ever.
  EXPECT_EQ(asUser(unmountCall(disk.string())), kUnmounted);
}

// One user holds every connection it can and keeps opening more; the
// others are still served at once, and the refusals fill no log.
// One user holds every connection it can and keeps opening more, as
// itself and as 7 uids of its subordinate range (what newuidmap lets it
// be); the others are still served at once, and the refusals fill no log.
TEST_F(HelperTest, NoUserCanLockTheOthersOut) {
  const TestUser bob("kelvane-e2e2");
  const fs::path folder = temp / "fair";
  fs::create_directory(folder);
  const uid_t subordinate = 300000;
  testing::writeTextFile(folder / "subuid",
                         user->name + ":" + std::to_string(subordinate) + ":65536\n");
  RunningHelper fair(folder, {"--test-subuid-file", (folder / "subuid").string()});
  std::vector<uid_t> hogs = {user->uid};
  for (uid_t i = 0; i < 7; ++i) hogs.push_back(subordinate + i);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<pid_t> children;
  for (const uid_t uid : hogs) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(user->gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      std::vector<int> held;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, fair.socketPath().c_str(), sizeof address.sun_path - 1);
      for (int round = 0;; ++round) {
        // Idle connections, and new ones in place of those the helper closed.
        while (held.size() < 40) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
          held.push_back(fd);
        }
        if (round == 0) (void)!::write(ready[1], "x", 1);
        std::erase_if(held, [](int fd) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) == 1) {
            ::close(fd);
            return true;
          }
          return false;
        });
        ::usleep(20000);
      }
    }
    children.push_back(child);
  }
  for (std::size_t i = 0; i < hogs.size(); ++i) {
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  UserHome home;
  home.useHelper(fair.socketPath());
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(callHelper(*programs, &bob, fair.socketPath(), kPing), "{}");
    EXPECT_EQ(callHelper(*programs, nullptr, fair.socketPath(), kPing), "{}");
    Result created = home.kelvane({"create", "~/Fair" + std::to_string(i), "-s", "8m"});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  const std::string log = fair.log();
  EXPECT_LT(log.size(), 200000u);
  // Logged once a second for the user and its subordinate uids together.
  const std::string alice = std::to_string(user->uid);
  EXPECT_TRUE(log.find("too many connections from uid " + alice + ";") != std::string::npos ||
              log.find("(counted as uid " + alice + ")") != std::string::npos)
      << log;
}

}  // namespace
}  // namespace kelvane::e2e
