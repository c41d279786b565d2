// What an unprivileged local user tries against the root helper, one case
// each: the real KelvaneHelper on its own socket, in a private mount
// namespace with the fake disk-image tools, called as the test user. Every
// attempt is refused, and afterwards nothing is mounted, created, detached
// or changed, and another user's ping is still answered.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/memory_info.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"
#include "protocol/helper_protocol.h"
#include "protocol/system_tree_check.h"
#include "tests/e2e/fake_macos_tools.h"
#include "tests/e2e/helper_fixture.h"
#include "tests/e2e/kelvane_runner.h"
#include "tests/e2e/kelvane_session.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json mountCall(const std::string& path, std::int64_t size = 16) {
  return {{"selector", "mountWithRequest:reply:"},
          {"arguments",
           {{{"$class", "RAMDiskMountRequest"},
             {"sizeInMB", size},
             {"mountPath", path},
             {"volumeName", "v"},
             {"nobrowse", false}}}}};
}
json unmountCall(const std::string& path) {
  return {{"selector", "unmountWithMountPath:reply:"}, {"arguments", {path}}};
}
json readOnlyCall(const std::string& path, bool readOnly = true) {
  return {{"selector", "setReadOnlyWithMountPath:readOnly:reply:"},
          {"arguments", {path, readOnly}}};
}
json resizeCall(const std::string& path, std::int64_t sizeInMB) {
  return {{"selector", "resizeWithMountPath:sizeInMB:reply:"}, {"arguments", {path, sizeInMB}}};
}
json coveredCall(const std::string& path) {
  return {{"selector", "openCoveredFolderWithMountPath:reply:"}, {"arguments", {path}}};
}
json periodicCall(const std::string& source, const std::string& image) {
  return {{"selector", "savePeriodicSnapshotWithMountPath:dmgPath:reply:"},
          {"arguments", {source, image}}};
}
json saveCall(const std::string& source, const std::string& image) {
  return {{"selector", "saveSnapshotWithMountPath:volumeDevice:wholeDevice:dmgPath:reply:"},
          {"arguments", {source, "/dev/disk9s1", "/dev/disk9", image}}};
}
json mountImageCall(const std::string& device, const std::string& path) {
  return {{"selector", "mountDiskImageWithVolumeDevice:mountPath:nobrowse:reply:"},
          {"arguments", {device, path, false}}};
}
std::string mountRefusal(std::int64_t code, const std::string& message) {
  return json{{"mountedPath", nullptr}, {"code", code}, {"message", message}}.dump();
}
std::string refusal(const std::string& message) {
  return json{{"code", 1}, {"message", message}}.dump();
}
std::string mounted(const std::string& path) {
  return json{{"mountedPath", path}, {"code", 0}, {"message", nullptr}}.dump();
}
const std::string kDone = R"({"code":0,"message":null})";

// A child process of the test's, killed and reaped when this goes, also
// when an assertion ends the test early.
struct ChildProcess {
  explicit ChildProcess(pid_t p) : pid(p) {}
  ChildProcess(ChildProcess&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { end(); }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid;
};
const std::string kPing = R"({"selector":"pingWithReply:","arguments":[]})";

class HelperAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper and its mounts need root";
    fs::permissions(temp.path(), fs::perms(0755));
    alice = std::make_unique<TestUser>("kelvane-e2e");
    bob = std::make_unique<TestUser>("kelvane-e2e2");
    for (const auto& folder : {home(), own(), bobs()}) {
      fs::create_directories(folder);
      chownTo(folder, folder == bobs() ? *bob : *alice);
    }
    fs::create_directories(support() / "sync/RAM-1/latest-content");
    giveTo(home(), alice.get());
    fs::create_directories(temp / "rootowned");
    // Mounts made before the helper's namespace exists are in it too.
    fs::create_directories(own() / "src");
    fs::create_directories(own() / "bound");
    chownTo(own() / "src", *alice);
    chownTo(own() / "bound", *alice);
    ASSERT_EQ(
        ::mount((own() / "src").c_str(), (own() / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, (own() / "bound").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                      nullptr),
              0);
    fs::create_directories(own() / "runtime");  // like the login manager's /run/user/<uid>
    const std::string runtime = "size=1m,mode=0700,uid=" + std::to_string(alice->uid);
    ASSERT_EQ(::mount("tmpfs", (own() / "runtime").c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                      runtime.c_str()),
              0);
    fs::create_directories(temp / "proc");
    ASSERT_EQ(::mount("proc", (temp / "proc").c_str(), "proc", 0, nullptr), 0);
    fs::create_directories(temp / "cgroup");
    hasCgroups = ::mount("none", (temp / "cgroup").c_str(), "cgroup2", 0, nullptr) == 0;
    if (hasCgroups) {
      delegated = temp / "cgroup" / ("kelvane-e2e-" + std::to_string(::getpid()));
      fs::create_directory(delegated);
      chownTo(delegated, *alice);
    }

    tools = std::make_unique<FakeMacOSTools>(
        temp / "fakes", std::vector<std::pair<std::string, fs::path>>{{alice->name, home()}});
    fs::permissions(temp / "fakes/state", fs::perms(0777));
    fs::permissions(temp / "fakes/state/calls.log", fs::perms(0666));
    fs::create_directory(temp / "helper");
    helper = std::make_unique<RunningHelper>(
        temp / "helper", std::vector<std::string>{"--test-tool-time-limit", "2000"},
        RunningHelper::Start::ownSocket, "/root", tools->namespaceWrapper());
    programs = std::make_unique<TestPrograms>(temp.path());

    // alice's own process, whose /proc folder she owns.
    sleeper = ::fork();
    if (sleeper == 0) {
      if (::setgid(alice->gid) == 0 && ::setuid(alice->uid) == 0) ::pause();
      ::_exit(0);
    }
  }
  void TearDown() override {
    if (HasFailure() && helper) std::cerr << "helper log:\n" << helper->log();
    if (sleeper > 0) {
      ::kill(sleeper, SIGKILL);
      ::waitpid(sleeper, nullptr, 0);
    }
    helper.reset();  // its namespace and the mounts in it go with it, unless kept
    if (keeper > 0) {
      ::kill(keeper, SIGKILL);
      ::waitpid(keeper, nullptr, 0);
    }
    if (!delegated.empty()) fs::remove(delegated);  // while the cgroup tree is mounted
    unmountEverythingUnder(temp.path());
  }

  fs::path home() const { return temp / "home"; }
  fs::path support() const { return home() / ".local/share/Kelvane"; }
  fs::path image() const { return support() / "sync/RAM-1/latest-content/snapshot.sparseimage"; }
  fs::path own() const { return temp / "own"; }
  fs::path bobs() const { return temp / "bobs"; }
  // lchown changes a link itself and not what it points to. The ASSERT returns from this function
  // only, so a failure here is recorded but does not stop the caller.
  static void chownTo(const fs::path& path, const TestUser& user) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
  }

  std::string as(const TestUser& user, const json& call) {
    return callHelper(*programs, &user, helper->socketPath(), call.dump());
  }
  // As `as`, run in the helper's namespace, where its mounts are.
  std::string asInside(const TestUser& user, const json& call) {
    std::string out = inside({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                              "--regid=" + std::to_string(user.gid), "--clear-groups",
                              programs->helperCall, helper->socketPath(), call.dump()});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string asRoot(const json& call) {
    return callHelper(*programs, nullptr, helper->socketPath(), call.dump());
  }
  // Moves this process (a child forked for it) into the helper's mount
  // namespace, where its mounts are; false when it cannot.
  bool enterHelpersNamespace() const {
    const std::string ns = "/proc/" + std::to_string(helper->pid()) + "/ns/mnt";
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::setns(fd, CLONE_NEWNS) == 0;
  }
  // A process of the test's in the helper's namespace that has done what
  // `hold` does (true: it could) and waits to be ended; its pid is -1 when
  // it could not.
  ChildProcess holdingInside(const std::function<bool()>& hold) const {
    int ready[2];
    if (::pipe(ready) != 0) return ChildProcess(-1);
    ChildProcess holder(::fork());
    if (holder.pid == 0) {
      if (!enterHelpersNamespace() || !hold() || ::write(ready[1], "x", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool held = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!held) holder.end();
    return holder;
  }
  // alice's mount of a RAM disk of `mb` at `path`, asked again for two
  // seconds while it is refused: the memory of an unmounted RAM disk comes
  // back once the kernel has told the helper that its file system ended.
  // The last reply.
  std::string mountOnceMemoryComesBack(const std::string& path, std::int64_t mb) {
    std::string reply;
    for (int i = 0; i < 100 && reply != mounted(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply = as(*alice, mountCall(path, mb));
    }
    return reply;
  }
  // Stops the helper and starts another, with `extraArguments`, in the
  // same namespace and with the same record, as after a crash or an
  // upgrade: the namespace is kept by a process of the test's own.
  // `starter` goes between the namespace's wrapper and the helper.
  void restartHelper(const std::vector<std::string>& extraArguments = {},
                     const std::vector<std::string>& starter = {}) {
    if (keeper < 0) {
      keeper = ::fork();
      if (keeper == 0) {
        if (!enterHelpersNamespace()) ::_exit(1);
        ::pause();
        ::_exit(0);
      }
      const std::string ours = "/proc/" + std::to_string(keeper) + "/ns/mnt";
      for (int i = 0;
           i < 200 && fs::read_symlink(ours) !=
                          fs::read_symlink("/proc/" + std::to_string(helper->pid()) + "/ns/mnt");
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    helper.reset();
    std::vector<std::string> arguments{"--test-tool-time-limit", "2000"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<std::string> wrapper = FakeMacOSTools::joining(keeper);
    wrapper.insert(wrapper.end(), starter.begin(), starter.end());
    helper = std::make_unique<RunningHelper>(temp / "helper", arguments,
                                             RunningHelper::Start::ownSocket, "/root", wrapper);
    for (int i = 0; i < 200 && as(*alice, json::parse(kPing)) != "{}"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the old socket's file
    }
  }
  // Runs a program in the helper's namespace; its standard output.
  std::string inside(const std::vector<std::string>& command) {
    return FakeMacOSTools::runJoining(helper->pid(), command);
  }
  // Everything below the test's folder as the helper sees it: each file
  // with its owner and mode, and each mount with its source, type and
  // options. The fakes' call log and the helper's log may change.
  std::string state() {
    std::string listing = inside({"/usr/bin/find", temp.path().string(),
                                  "-path",         (temp / "fakes/state").string(),
                                  "-prune",        "-o",
                                  "-path",         (temp / "helper").string(),
                                  "-prune",        "-o",
                                  "-path",         (temp / "proc").string(),
                                  "-prune",        "-o",
                                  "-path",         (temp / "cgroup").string(),
                                  "-prune",        "-o",
                                  "-printf",       "%p %U %m\n"});
    std::ifstream mountinfo("/proc/" + std::to_string(helper->pid()) + "/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      if (line.find(" " + temp.path().string()) != std::string::npos) {
        listing += line.substr(line.find(' ', line.find(' ') + 1)) + "\n";  // without the ids
      }
    }
    return listing;
  }
  // Makes a block device node in the helper's /dev, owned by `owner`.
  std::string deviceNode(const std::string& name, uid_t owner) {
    const std::string path = "/dev/" + name;
    inside({"/usr/bin/mknod", path, "b", "7", "3000"});
    inside({"/usr/bin/chown", std::to_string(owner), path});
    return path;
  }

  testing::TempDir temp;
  std::unique_ptr<TestUser> alice, bob;
  std::unique_ptr<FakeMacOSTools> tools;
  std::unique_ptr<RunningHelper> helper;
  std::unique_ptr<TestPrograms> programs;
  pid_t sleeper = -1;
  pid_t keeper = -1;  // restartHelper()
  bool hasCgroups = false;
  fs::path delegated;
};

// Root may unmount any tmpfs, but resizes only the helper's RAM disks: a
// system tmpfs is not kelvane's to change.
TEST_F(HelperAttackTest, RootResizesOnlyTheHelpersRAMDisks) {
  const std::string runtime = (own() / "runtime").string();
  EXPECT_EQ(
      asRoot(resizeCall(runtime, 64)),
      refusal("Cannot resize " + runtime + ": it is not a RAM disk that the helper mounted."));
  struct statvfs size {};
  // The test's mount and the helper's copy of it are the same tmpfs, so a resize made in the
  // helper's namespace would be visible from here.
  ASSERT_EQ(::statvfs(runtime.c_str(), &size), 0);
  // size=1m from SetUp is 1,048,576 bytes; had the resize to 64 MB gone through, this would be
  // 67,108,864.
  EXPECT_EQ(size.f_blocks * size.f_frsize, 1048576u);
}

// The sizes of one user's RAM disks together stay within her budget, which
// root sets in the helper's configuration file (half of memory and swap
// without one); a file that others may change sets nothing. Root's own are
// not held to a user's budget.
TEST_F(HelperAttackTest, AUsersRAMDisksTogetherStayWithinHerBudget) {
  const fs::path config = temp / "helper" / "helper.conf";
  testing::writeTextFile(config, "# for the test\nuser-ram-disks-mb = 64\n");
  std::vector<std::string> disks;
  for (int i = 0; i < 5; ++i) {
    disks.push_back((own() / ("b" + std::to_string(i))).string());
    fs::create_directory(disks.back());
    chownTo(disks.back(), *alice);
  }
  for (int i = 0; i < 4; ++i) ASSERT_EQ(as(*alice, mountCall(disks[i], 16)), mounted(disks[i]));
  // Taken already: those of hers that the call does not change.
  const auto over = [&](int taken) {
    return "the RAM disks of user " + std::to_string(alice->uid) +
           " would take 80 MB together, more than the 64 MB one user may have (set in " +
           config.string() + "); " + std::to_string(taken) +
           " MB are taken already. Unmount one, or ask the administrator to set "
           "user-ram-disks-mb in " +
           config.string() + ".";
  };
  EXPECT_EQ(as(*alice, mountCall(disks[4], 16)),
            mountRefusal(1, "Cannot mount RAM disk at " + disks[4] + ": " + over(64)));
  EXPECT_EQ(as(*alice, resizeCall(disks[0], 32)),
            refusal("Cannot resize " + disks[0] + ": " + over(48)));
  // Unmounted, it counts no more (see AnUnmountedRAMDiskCountsWhatItStillHolds).
  EXPECT_EQ(as(*alice, unmountCall(disks[0])), kDone);
  ASSERT_EQ(as(*alice, mountCall(disks[4], 16)), mounted(disks[4]));
  ASSERT_EQ(as(*alice, unmountCall(disks[4])), kDone);
  ASSERT_EQ(as(*alice, mountCall(disks[0], 16)), mounted(disks[0]));
  // bob has a budget of his own, and root is not held to a user's.
  const std::string bobs1 = (bobs() / "one").string();
  EXPECT_EQ(as(*bob, mountCall(bobs1, 64)), mounted(bobs1));
  const std::string roots = (temp / "rootowned" / "big").string();
  EXPECT_EQ(asRoot(mountCall(roots, 128)), mounted(roots));
  // What another user could have written leaves the default: half of
  // memory and swap, more than 80 MB here. What root's file does not say
  // clearly leaves none: root meant another budget.
  testing::writeTextFile(config, "user-ram-disks-mb = 1\n");
  fs::permissions(config, fs::perms(0664));
  EXPECT_EQ(as(*alice, mountCall(disks[4], 16)), mounted(disks[4]));
  EXPECT_EQ(as(*alice, unmountCall(disks[4])), kDone);
  EXPECT_NE(helper->log().find("ignoring " + config.string() +
                               ": it is not a file that only root may change"),
            std::string::npos);
  testing::writeTextFile(config, "user-ram-disks-mb = lots\n");
  fs::permissions(config, fs::perms(0644));
  const std::string unclear = config.string() +
                              " does not parse, line 1: \"user-ram-disks-mb = lots\": expected "
                              "\"user-ram-disks-mb = <MB>\"";
  EXPECT_EQ(as(*alice, mountCall(disks[4], 16)),
            mountRefusal(1, "Cannot mount RAM disk at " + disks[4] + ": the RAM disks of user " +
                                std::to_string(alice->uid) +
                                " would take 80 MB together, more than the 0 MB one user may "
                                "have (none while " +
                                unclear +
                                "); 64 MB are taken already. Unmount one, or ask the "
                                "administrator to set user-ram-disks-mb in " +
                                config.string() + "."));
  EXPECT_NE(helper->log().find(unclear), std::string::npos);
  fs::remove(config);
  const std::int64_t threeQuarters =
      static_cast<std::int64_t>(memoryAndSwapBytes() / 1048576 * 3 / 4);
  EXPECT_NE(as(*alice, mountCall(disks[4], threeQuarters))
                .find("MB one user may have (half of this machine's memory and swap)"),
            std::string::npos);
  // Unmounted ones count no more.
  testing::writeTextFile(config, "user-ram-disks-mb = 64\n");
  EXPECT_EQ(as(*alice, unmountCall(disks[3])), kDone);
  EXPECT_EQ(as(*alice, mountCall(disks[4], 16)), mounted(disks[4]));
  for (const std::string& path : {disks[0], disks[1], disks[2], disks[4]}) {
    EXPECT_EQ(as(*alice, unmountCall(path)), kDone);
  }
  EXPECT_EQ(as(*bob, unmountCall(bobs1)), kDone);
  EXPECT_EQ(asRoot(unmountCall(roots)), kDone);
}

// Something that still holds a RAM disk after its unmount keeps its
// memory: it counts against its owner's budget until it ends. The unmount
// cuts the RAM disk's limits to what it holds, so it counts by that, and
// nothing that holds it can make it take more: no write, new file or page
// fault of a mapped hole, whether or not a file on it is open (for
// writing, or deleted and still open: then it cannot be made read-only).
// Another user's namespace, made while it was mounted, so holds no more of
// her budget than her files take.
TEST_F(HelperAttackTest, AnUnmountedRAMDiskCountsWhatItStillHolds) {
  testing::writeTextFile(temp / "helper" / "helper.conf", "user-ram-disks-mb = 32\n");
  enum class Hold {
    workingDirectory,
    fileOpenForWriting,
    mappedHole,
    anotherUsersNamespace,
    anotherUsersReaderOfADeletedFile
  };
  struct Row {
    const char* what;
    Hold hold;
  };
  const Row rows[] = {
      {"her working directory", Hold::workingDirectory},
      {"her file open for writing", Hold::fileOpenForWriting},
      {"her mapping of a hole", Hold::mappedHole},
      {"bob's namespace", Hold::anotherUsersNamespace},
      {"bob's reader of her deleted file", Hold::anotherUsersReaderOfADeletedFile},
  };
  const std::string disk = (own() / "disk").string(), other = (own() / "other").string();
  const std::string eight = disk + "/eight", hole = disk + "/hole";
  const auto asAlice = [&](const std::vector<std::string>& command) {
    std::vector<std::string> run{"/usr/bin/setpriv", "--reuid=" + std::to_string(alice->uid),
                                 "--regid=" + std::to_string(alice->gid), "--clear-groups"};
    run.insert(run.end(), command.begin(), command.end());
    inside(run);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(as(*alice, mountCall(disk, 16)), mounted(disk));
    asAlice({"/usr/bin/dd", "if=/dev/zero", "of=" + eight, "bs=1M", "count=8", "status=none"});
    asAlice({"/usr/bin/truncate", "-s", "8M", hole});
    asAlice({"/usr/bin/chmod", "0644", eight, hole});
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ChildProcess holder(::fork());
    if (holder.pid == 0) {
      // Holds the RAM disk, then, told to, tries to make it take more, and
      // says whether it could ('+') or not ('-').
      const bool bobs = row.hold == Hold::anotherUsersNamespace ||
                        row.hold == Hold::anotherUsersReaderOfADeletedFile;
      const TestUser& user = bobs ? *bob : *alice;
      if (!enterHelpersNamespace() || ::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
          ::setuid(user.uid) != 0) {
        ::_exit(1);
      }
      int fd = -1;
      static void* map = MAP_FAILED;  // static: kept across the jump back
      bool held = false;
      switch (row.hold) {
        case Hold::workingDirectory:
          held = ::chdir(disk.c_str()) == 0;
          break;
        case Hold::fileOpenForWriting:
          held = (fd = ::open(eight.c_str(), O_WRONLY | O_APPEND)) >= 0;
          break;
        case Hold::mappedHole:
          held = (fd = ::open(hole.c_str(), O_RDONLY)) >= 0 &&
                 (map = ::mmap(nullptr, 8 << 20, PROT_READ, MAP_SHARED, fd, 0)) != MAP_FAILED;
          break;
        case Hold::anotherUsersNamespace:
          held = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
          break;
        case Hold::anotherUsersReaderOfADeletedFile:
          held = (fd = ::open(eight.c_str(), O_RDONLY)) >= 0;
          break;
      }
      char byte = 0;
      if (!held || ::write(ready[1], "x", 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(1);
      static sigjmp_buf faulted;
      std::signal(SIGBUS, [](int) { siglongjmp(faulted, 1); });
      std::string mb(1 << 20, 'x');
      bool grew = false;
      switch (row.hold) {
        case Hold::workingDirectory: {
          const int more = ::open("more", O_WRONLY | O_CREAT, 0600);
          grew = more >= 0 && ::write(more, mb.data(), mb.size()) > 0;
          break;
        }
        case Hold::fileOpenForWriting:
          grew = ::write(fd, mb.data(), mb.size()) > 0;
          break;
        case Hold::mappedHole:
          if (sigsetjmp(faulted, 1) == 0) {
            volatile char sum = 0;
            for (std::size_t at = 0; at < (8u << 20); at += 4096)
              sum = static_cast<char>(sum + static_cast<char*>(map)[at]);
            grew = true;
          }
          break;
        case Hold::anotherUsersNamespace:
        case Hold::anotherUsersReaderOfADeletedFile:
          break;  // bob may write nothing there
      }
      if (::write(ready[1], grew ? "+" : "-", 1) != 1) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    if (row.hold == Hold::anotherUsersReaderOfADeletedFile) asAlice({"/usr/bin/rm", eight});
    EXPECT_EQ(as(*alice, unmountCall(disk)), kDone);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, '-') << "what holds it made it take more";
    ::close(ready[0]);
    ::close(go[1]);
    EXPECT_NE(
        as(*alice, mountCall(other, 32))
            .find("would take 40 MB together, more than the 32 MB one user may have (set in " +
                  (temp / "helper" / "helper.conf").string() + "); 8 MB are taken already"),
        std::string::npos);
    holder.end();
    EXPECT_EQ(mountOnceMemoryComesBack(other, 32), mounted(other)) << "its memory came back";
    ASSERT_EQ(as(*alice, unmountCall(other)), kDone);
  }
}

// A RAM disk is made read-only as a whole, through every mount of it, or
// not at all: while it is busy only elsewhere (a deleted file that bob
// still reads, a writer in alice's own namespace made while it was
// mounted), only the helper's mount could be, so the call is refused and
// she may still write through every mount.
TEST_F(HelperAttackTest, AFreezeIsWholeOrRefused) {
  enum class Hold { nothing, writerHere, deletedFileReadByBob, writerInHerNamespace };
  const std::string disk = (own() / "disk").string(), file = disk + "/file";
  const std::string why = "Cannot make " + disk + " read-only: ";
  const struct {
    const char* what;
    Hold hold;
    std::string reply;
  } rows[] = {
      {"nothing open", Hold::nothing, kDone},
      {"her writer", Hold::writerHere, refusal(why + std::string(protocol::kOpenForWriting) + ".")},
      {"bob's reader of her deleted file", Hold::deletedFileReadByBob,
       refusal(why + std::string(protocol::kOpenElsewhere) + ".")},
      {"her writer in her own namespace", Hold::writerInHerNamespace,
       refusal(why + std::string(protocol::kOpenElsewhere) + ".")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(as(*alice, mountCall(disk, 8)), mounted(disk));
    inside({"/usr/bin/setpriv", "--reuid=" + std::to_string(alice->uid),
            "--regid=" + std::to_string(alice->gid), "--clear-groups", "/usr/bin/touch", file});
    const TestUser& holderUser = row.hold == Hold::deletedFileReadByBob ? *bob : *alice;
    ChildProcess holder = holdingInside([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(holderUser.gid) != 0 ||
          ::setuid(holderUser.uid) != 0) {
        return false;
      }
      switch (row.hold) {
        case Hold::nothing:
          return true;
        case Hold::writerHere:
          return ::open(file.c_str(), O_WRONLY) >= 0;
        case Hold::deletedFileReadByBob:
          return ::open(file.c_str(), O_RDONLY) >= 0;
        case Hold::writerInHerNamespace:
          return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && ::open(file.c_str(), O_WRONLY) >= 0;
      }
      return false;
    });
    ASSERT_GT(holder.pid, 0);
    if (row.hold == Hold::deletedFileReadByBob) inside({"/usr/bin/rm", file});
    EXPECT_EQ(as(*alice, readOnlyCall(disk)), row.reply);
    const bool frozen = row.reply == kDone;
    // Whether she can still write through the helper's mount.
    const pid_t writer = ::fork();
    if (writer == 0) {
      if (!enterHelpersNamespace() || ::setgid(alice->gid) != 0 || ::setuid(alice->uid) != 0) {
        ::_exit(2);
      }
      const int fd = ::open((disk + "/probe").c_str(), O_WRONLY | O_CREAT, 0600);
      ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_EQ(WEXITSTATUS(status), frozen ? 1 : 0);
    holder.end();
    if (frozen) {
      EXPECT_EQ(as(*alice, readOnlyCall(disk, false)), kDone);
    }
    ASSERT_EQ(as(*alice, unmountCall(disk)), kDone);
  }
}

// A RAM disk that a starting helper cannot reach to watch (here root
// covered its mount point), and that then leaves the mount table another
// way than by the helper's unmount while a process still holds it, counts
// by its size from then on: nothing will tell when it ends.
TEST_F(HelperAttackTest, ARAMDiskTheHelperCouldNotWatchCountsOnceItLeaves) {
  testing::writeTextFile(temp / "helper" / "helper.conf", "user-ram-disks-mb = 32\n");
  const std::string disk = (own() / "disk").string(), other = (own() / "other").string();
  ASSERT_EQ(as(*alice, mountCall(disk, 16)), mounted(disk));
  const ChildProcess holder = holdingInside([&] {
    return ::chdir(disk.c_str()) == 0 && ::setgid(alice->gid) == 0 && ::setuid(alice->uid) == 0;
  });
  ASSERT_GT(holder.pid, 0);
  inside({"/usr/bin/mount", "-t", "tmpfs", "cover", disk});
  restartHelper();
  for (int i = 0; i < 2; ++i) inside({"/usr/bin/umount", "-l", disk});
  EXPECT_NE(as(*alice, mountCall(other, 32)).find("; 16 MB are taken already"), std::string::npos);
}

// Each unmounted RAM disk that something still holds keeps one of root's
// inotify watches and user namespaces: a user may have 256 of them, and
// then mounts no more until what holds them lets go. Other users are not
// held to hers.
TEST_F(HelperAttackTest, UnmountedRAMDisksStillHeldAreCapped) {
  const std::string disk = (own() / "disk").string();
  ChildProcess holder = holdingInside([&] {
    for (int i = 0; i < 256; ++i) {
      if (callHelper(*programs, alice.get(), helper->socketPath(), mountCall(disk, 1).dump()) !=
              mounted(disk) ||
          ::open(disk.c_str(), O_PATH | O_DIRECTORY) < 0 ||
          callHelper(*programs, alice.get(), helper->socketPath(), unmountCall(disk).dump()) !=
              kDone) {
        return false;
      }
    }
    return true;
  });
  ASSERT_GT(holder.pid, 0);
  EXPECT_EQ(as(*alice, mountCall(disk, 1)),
            mountRefusal(1, "Cannot mount RAM disk at " + disk + ": 256 RAM disks of user " +
                                std::to_string(alice->uid) +
                                " that were unmounted are still held open (by an open file, a "
                                "working directory, or a mount namespace made while they were "
                                "mounted); end what holds them first."));
  const std::string his = (bobs() / "one").string();
  EXPECT_EQ(as(*bob, mountCall(his, 1)), mounted(his));
  EXPECT_EQ(as(*bob, unmountCall(his)), kDone);
  holder.end();
  std::string again;
  for (int i = 0; i < 100 && again != mounted(disk); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = as(*alice, mountCall(disk, 1));
  }
  EXPECT_EQ(again, mounted(disk));
  EXPECT_EQ(as(*alice, unmountCall(disk)), kDone);
}

// What a helper stores with systemd (FDSTORE=1 on $NOTIFY_SOCKET), as
// systemd's descriptor store receives it: the one descriptor sent, or -1.
int storedDescriptor(int notify, std::string& text) {
  char buffer[256] = {};
  iovec data{buffer, sizeof buffer - 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(notify, &message, 0);
  if (got < 0) return -1;
  text.assign(buffer, static_cast<std::size_t>(got));
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// A helper started again, with what the one before it stored with systemd,
// goes on counting her unmounted RAM disk that a process still holds, and
// stops once it ends, also when it ended while no helper ran.
TEST_F(HelperAttackTest, AHelperStartedAgainGoesOnCountingUnmountedRAMDisks) {
  const fs::path config = temp / "helper" / "helper.conf";
  testing::writeTextFile(config, "user-ram-disks-mb = 32\n");
  const std::string notifyPath = (temp / "notify.sock").string();
  const UniqueFd notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(notify.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const timeval patience{10, 0};
  ::setsockopt(notify.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  UniqueFd stored;
  // Starts the helper again as systemd would, with the stored descriptor
  // once there is one, and takes what it stores.
  const auto startAgain = [&] {
    std::vector<std::string> starter{"/usr/bin/env", "NOTIFY_SOCKET=" + notifyPath};
    if (stored) {
      starter.insert(starter.end(), {KELVANE_WITH_FDS_BINARY,
                                     "released-watch=" + std::to_string(stored.get()), "--"});
    }
    restartHelper({}, starter);
    std::string text;
    UniqueFd sent(storedDescriptor(notify.get(), text));
    ASSERT_TRUE(sent) << text;
    EXPECT_EQ(text, "FDSTORE=1\nFDNAME=released-watch\n");
    stored = std::move(sent);
  };
  ASSERT_NO_FATAL_FAILURE(startAgain());
  const std::string disk = (own() / "disk").string(), other = (own() / "other").string();
  for (const bool endsWhileStopped : {false, true}) {
    SCOPED_TRACE(endsWhileStopped ? "it ends while no helper runs" : "it ends later");
    ASSERT_EQ(as(*alice, mountCall(disk, 16)), mounted(disk));
    inside({"/usr/bin/setpriv", "--reuid=" + std::to_string(alice->uid),
            "--regid=" + std::to_string(alice->gid), "--clear-groups", "/usr/bin/dd",
            "if=/dev/zero", "of=" + disk + "/eight", "bs=1M", "count=8", "status=none"});
    ChildProcess holder = holdingInside([&] {
      return ::chdir(disk.c_str()) == 0 && ::setgid(alice->gid) == 0 && ::setuid(alice->uid) == 0;
    });
    ASSERT_GT(holder.pid, 0);
    ASSERT_EQ(as(*alice, unmountCall(disk)), kDone);
    if (endsWhileStopped) {
      helper.reset();
      holder.end();
    }
    ASSERT_NO_FATAL_FAILURE(startAgain());
    EXPECT_NE(helper->log().find("went on with the watch on unmounted RAM disks"),
              std::string::npos)
        << helper->log();
    if (!endsWhileStopped) {
      EXPECT_NE(as(*alice, mountCall(other, 32)).find("; 8 MB are taken already"),
                std::string::npos);
      holder.end();
    }
    EXPECT_EQ(mountOnceMemoryComesBack(other, 32), mounted(other)) << "its memory came back";
    ASSERT_EQ(as(*alice, unmountCall(other)), kDone);
  }
}

// Her RAM disks mounted through root's bind of part of her folder, whose
// mount points she then renames out of that part from a namespace where
// they are none: the mount table no longer shows them, yet they are still
// mounted. They still count, also for a helper started afresh.
TEST_F(HelperAttackTest, RAMDisksTheTableNoLongerShowsStillCount) {
  const fs::path config = temp / "helper" / "helper.conf";
  testing::writeTextFile(config, "user-ram-disks-mb = 32\n");
  const fs::path sub = own() / "sub", out = own() / "out", view = temp / "view";
  for (const fs::path& folder : {sub, out, sub / "x1", sub / "x2", sub / "x3"}) {
    inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), folder.string()});
  }
  inside({"/usr/bin/install", "-d", view.string()});
  inside({"/usr/bin/mount", "--bind", sub.string(), view.string()});
  const std::string uid = std::to_string(alice->uid), gid = std::to_string(alice->gid);
  for (const char* name : {"x1", "x2"}) {
    const std::string at = (view / name).string();
    ASSERT_EQ(as(*alice, mountCall(at, 16)), mounted(at));
    // Here, outside the helper's namespace, the folder is no mount point.
    const SpawnResult moved = spawnAndCollect(
        "/usr/bin/setpriv", {"--reuid=" + uid, "--regid=" + gid, "--clear-groups", "/usr/bin/mv",
                             (sub / name).string(), (out / name).string()});
    ASSERT_EQ(moved.status, 0) << moved.err;
  }
  std::ifstream mountinfo("/proc/" + std::to_string(helper->pid()) + "/mountinfo");
  const std::string table{std::istreambuf_iterator<char>(mountinfo), {}};
  ASSERT_EQ(table.find(" - tmpfs kelvane "), std::string::npos) << table;
  const std::string third = (view / "x3").string();
  const std::string refused = mountRefusal(
      1, "Cannot mount RAM disk at " + third + ": the RAM disks of user " + uid +
             " would take 48 MB together, more than the 32 MB one user may have (set in " +
             config.string() +
             "); 32 MB are taken already. Unmount one, or ask the administrator to set "
             "user-ram-disks-mb in " +
             config.string() + ".");
  EXPECT_EQ(as(*alice, mountCall(third, 16)), refused);

  restartHelper();
  EXPECT_EQ(as(*alice, mountCall(third, 16)), refused);
}

// A helper killed in the middle of a mount or a resize: the helper started
// after it counts the RAM disk, at no less than the size it may now have,
// and its owner can still unmount it.
TEST_F(HelperAttackTest, AMountOrResizeCutShortStillCounts) {
  const fs::path config = temp / "helper" / "helper.conf";
  testing::writeTextFile(config, "user-ram-disks-mb = 64\n");
  struct Row {
    const char* step;
    std::int64_t before;  // mounted before the helper that crashes starts; 0: none
    json fatal;
  };
  const std::string disk = (own() / "disk").string(), other = (own() / "other").string();
  const Row rows[] = {
      {"mounted", 0, mountCall(disk, 40)},
      {"resized", 10, resizeCall(disk, 40)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    if (row.before > 0) {
      ASSERT_EQ(as(*alice, mountCall(disk, row.before)), mounted(disk));
    }
    restartHelper({"--test-crash-at", row.step});
    as(*alice, row.fatal);
    EXPECT_EQ(helper->waitForExit(), 128 + SIGKILL);
    restartHelper();
    EXPECT_NE(
        as(*alice, mountCall(other, 30)).find("would take 70 MB together, more than the 64 MB"),
        std::string::npos);
    EXPECT_EQ(as(*alice, unmountCall(disk)), kDone);
    EXPECT_EQ(as(*alice, mountCall(other, 30)), mounted(other));
    EXPECT_EQ(as(*alice, unmountCall(other)), kDone);
  }
}

// What a RAM disk covers is its owner's to hide only when the owner is
// root: near a folder she may change, alice's and bob's RAM disks let her
// folder beneath be attached, root's (like any mount of root's) does not.
TEST_F(HelperAttackTest, OnlyRootsRAMDisksAreMasks) {
  for (const char* mount : {"bound", "runtime"})
    inside({"/usr/bin/umount", (own() / mount).string()});
  const fs::path mine = own() / "mine", near = own() / "near";
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), mine.string()});
  ASSERT_EQ(as(*alice, mountCall(mine.string())), mounted(mine.string()));
  struct Row {
    const char* whose;
    const TestUser* owner;  // nullptr: root
    bool attached;
  };
  const Row rows[] = {
      {"alice's", alice.get(), true}, {"bob's", bob.get(), true}, {"root's", nullptr, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.whose);
    inside({"/usr/bin/install", "-d", "-o", std::to_string(row.owner ? row.owner->uid : 0),
            near.string()});
    const auto call = [&](const json& c) { return row.owner ? as(*row.owner, c) : asRoot(c); };
    ASSERT_EQ(call(mountCall(near.string())), mounted(near.string()));
    const std::string reply = asInside(*alice, coveredCall(mine.string()));
    if (row.attached) {
      EXPECT_NE(reply.find("\ncovered: "), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply, mountRefusal(1, "Cannot open the folder beneath " + mine.string() +
                                           ": another mount, at " + near.string() +
                                           ", lies in a folder that others than root may "
                                           "change, so it could be moved into the folder "
                                           "beneath."));
    }
    EXPECT_EQ(call(unmountCall(near.string())), kDone);
    fs::remove(near);
  }
  EXPECT_EQ(as(*alice, unmountCall(mine.string())), kDone);
}

// Another's mount inside a RAM disk stops only its unmount, which would
// take the inner mount along: the owner may still freeze, resize and open
// the folder beneath. Root's RAM disk that bob mounts in (its folders are
// open to all) is not held from root by him.
TEST_F(HelperAttackTest, AMountInsideARAMDiskStopsOnlyItsUnmount) {
  // Root's mounts in alice's folder would keep the folder beneath closed
  // to her (she could move them in there).
  for (const char* mount : {"bound", "runtime"})
    inside({"/usr/bin/umount", (own() / mount).string()});
  struct Row {
    const char* name;
    const TestUser* outerOwner;  // nullptr: root
    const TestUser* innerOwner;
  };
  const Row rows[] = {{"root's inside alice's", alice.get(), nullptr},
                      {"bob's inside root's", nullptr, bob.get()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto call = [&](const TestUser* user, const json& c) {
      return user ? as(*user, c) : asRoot(c);
    };
    const std::string outer = (temp / "outer").string(), inner = outer + "/shared/inner";
    inside({"/usr/bin/install", "-d", "-o",
            std::to_string(row.outerOwner ? row.outerOwner->uid : 0), outer});
    ASSERT_EQ(call(row.outerOwner, mountCall(outer)), mounted(outer));
    inside({"/usr/bin/install", "-d", "-m", "1777", outer + "/shared"});
    inside({"/usr/bin/install", "-d", "-o",
            std::to_string(row.innerOwner ? row.innerOwner->uid : 0), inner});
    ASSERT_EQ(call(row.innerOwner, mountCall(inner)), mounted(inner));

    EXPECT_EQ(call(row.outerOwner, readOnlyCall(outer)), kDone);
    EXPECT_EQ(call(row.outerOwner, readOnlyCall(outer, false)), kDone);
    EXPECT_EQ(call(row.outerOwner, resizeCall(outer, 32)), kDone);
    EXPECT_EQ(inside({"/usr/bin/stat", "-f", "-c", "%b*%S", outer}), "8192*4096\n");
    const std::string attached =
        row.outerOwner
            ? asInside(*row.outerOwner, coveredCall(outer))
            : inside({programs->helperCall, helper->socketPath(), coveredCall(outer).dump()});
    EXPECT_NE(attached.find("\ncovered: "), std::string::npos) << attached;
    EXPECT_EQ(
        call(row.outerOwner, unmountCall(outer)),
        refusal("Cannot unmount " + outer + ": another mount sits inside it, at " + inner + "."));

    EXPECT_EQ(call(row.innerOwner, unmountCall(inner)), kDone);
    EXPECT_EQ(call(row.outerOwner, unmountCall(outer)), kDone);
    inside({"/usr/bin/rmdir", outer});
  }
}

// A user's RAM disk does no more than the mount it lies on: on a noexec
// or nosymfollow mount it is noexec or nosymfollow too, so that a RAM disk
// is no way around the administrator's choice. Root's are as root asks.
TEST_F(HelperAttackTest, AUsersRAMDiskKeepsTheRestrictionsOfTheMountBeneath) {
  const std::string plain = (own() / "plain").string(), limited = (own() / "limited").string();
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), plain, limited});
  inside({"/usr/bin/mount", "--bind", limited, limited});
  inside({"/usr/bin/mount", "-o", "remount,bind,noexec,nosymfollow", limited});
  struct Row {
    const char* name;
    std::string folder;
    const TestUser* user;  // nullptr: root
    bool restricted;
  };
  const Row rows[] = {
      {"alice's, on a plain mount", plain + "/disk", alice.get(), false},
      {"alice's, on a noexec nosymfollow mount", limited + "/disk", alice.get(), true},
      {"root's, on a noexec nosymfollow mount", limited + "/roots", nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    inside(
        {"/usr/bin/install", "-d", "-o", std::to_string(row.user ? row.user->uid : 0), row.folder});
    const auto call = [&](const json& c) { return row.user ? as(*row.user, c) : asRoot(c); };
    ASSERT_EQ(call(mountCall(row.folder)), mounted(row.folder));
    std::string options = inside({"/usr/bin/findmnt", "-n", "-o", "OPTIONS", row.folder});
    options = "," + options.substr(0, options.find('\n')) + ",";
    EXPECT_NE(options.find(",nosuid,"), std::string::npos) << options;
    EXPECT_NE(options.find(",nodev,"), std::string::npos) << options;
    EXPECT_EQ(options.find(",noexec,") != std::string::npos, row.restricted) << options;
    EXPECT_EQ(options.find(",nosymfollow,") != std::string::npos, row.restricted) << options;
    EXPECT_EQ(call(unmountCall(row.folder)), kDone);
  }
}

// A RAM disk in a folder alice may rename in (bob's, or root's): she moves
// it away with its folder and puts a folder of hers in its place, with a
// RAM disk of hers on it or not. A call by the old path then acts on
// nothing of hers, replies no success for what it did not do, and says
// where the RAM disk went; root's call also for bob's RAM disk. A path
// where nothing was ever mounted is still nothing to unmount.
TEST_F(HelperAttackTest, ACallOnARAMDiskMovedAwaySaysWhereItWent) {
  const fs::path shared = own() / "shared";
  inside(
      {"/usr/bin/install", "-d", "-m", "0777", "-o", std::to_string(alice->uid), shared.string()});
  const auto moveAway = [&](const std::string& from, const std::string& to) {
    // In this namespace, where the helper's mounts are not, her folders are
    // plain folders she may rename; the helper's mount follows its folder.
    const pid_t mover = ::fork();
    if (mover == 0) {
      if (::setgid(alice->gid) == 0 && ::setuid(alice->uid) == 0 &&
          ::rename(from.c_str(), to.c_str()) == 0 && ::mkdir(from.c_str(), 0755) == 0) {
        ::_exit(0);
      }
      ::_exit(1);
    }
    int status = 0;
    return ::waitpid(mover, &status, 0) == mover && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  struct Row {
    const char* name;
    const TestUser* owner;   // nullptr: root
    const TestUser* caller;  // nullptr: root
    bool herRAMDiskInItsPlace;
    // How the mount and the call spell the path: the same folder.
    const char* mountedAs = "at";
    const char* calledAs = "at";
  };
  const Row rows[] = {
      {"bob's, bob calls", bob.get(), bob.get(), false},
      {"bob's, root calls", bob.get(), nullptr, false},
      {"root's, root calls, her RAM disk in its place", nullptr, nullptr, true},
      {"bob's, bob calls, her RAM disk in its place", bob.get(), bob.get(), true},
      {"bob's, mounted with a final /, root calls", bob.get(), nullptr, false, "at/"},
      {"bob's, root calls with //", bob.get(), nullptr, false, "at", "/at"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto as_ = [&](const TestUser* user, const json& c) {
      return user ? as(*user, c) : asRoot(c);
    };
    const std::string folder = (shared / "at").string(), moved = (shared / "moved").string();
    const std::string mountedAs = shared.string() + "/" + row.mountedAs;
    const std::string at = shared.string() + "/" + row.calledAs;
    inside(
        {"/usr/bin/install", "-d", "-o", std::to_string(row.owner ? row.owner->uid : 0), folder});
    ASSERT_EQ(as_(row.owner, mountCall(mountedAs)), mounted(mountedAs));
    ASSERT_TRUE(moveAway(folder, moved));
    if (row.herRAMDiskInItsPlace) {
      ASSERT_EQ(as(*alice, mountCall(folder)), mounted(folder));
    }
    const std::string why = ": the RAM disk mounted there was moved with its folder, to " + moved +
                            "; nothing was changed.";
    EXPECT_EQ(as_(row.caller, unmountCall(at)), refusal("Cannot unmount " + at + why));
    EXPECT_EQ(as_(row.caller, readOnlyCall(at)), refusal("Cannot make " + at + " read-only" + why));
    EXPECT_EQ(as_(row.caller, resizeCall(at, 8)), refusal("Cannot resize " + at + why));
    EXPECT_EQ(as_(row.caller, coveredCall(at)),
              mountRefusal(1, "Cannot open the folder beneath " + at + why));
    if (!row.caller) {
      EXPECT_EQ(asRoot(saveCall(at, image())), refusal("Cannot save a snapshot of " + at + why));
    }
    if (row.herRAMDiskInItsPlace) {
      // Hers is as it was, and hers to unmount.
      EXPECT_EQ(inside({"/usr/bin/stat", "-f", "-c", "%b*%S", folder}), "4096*4096\n");
      EXPECT_EQ(as(*alice, unmountCall(folder)), kDone);
    }
    EXPECT_EQ(as_(row.owner, unmountCall(moved)), kDone);
    EXPECT_EQ(as_(row.caller, unmountCall(at)), kDone) << "nothing is left to unmount";
    inside({"/usr/bin/rm", "-r", folder, moved});
  }
  EXPECT_EQ(as(*bob, unmountCall((shared / "never").string())), kDone);
}

// Root's bind of alice's folder: a mount on a folder in it leaves the mount
// table once she renames that folder out of the bind's reach, and is still
// mounted. Root's call on a RAM disk of root's that went so is refused, and
// one of hers in its place is left alone; while a mount of root's is so
// out of sight on the file system of her folder beneath, hers is not
// attached (she could move it back in there).
TEST_F(HelperAttackTest, MountsTheTableDoesNotShowAreStillSeen) {
  for (const char* mount : {"bound", "runtime"})
    inside({"/usr/bin/umount", (own() / mount).string()});
  const fs::path share = own() / "share", srv = temp / "srv";
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), share.string(),
          (share / "sub").string(), (share / "sub" / "at").string()});
  inside({"/usr/bin/install", "-d", srv.string()});
  inside({"/usr/bin/mount", "--bind", share.string(), srv.string()});
  const std::string at = (srv / "sub" / "at").string();
  const auto asAliceHere = [&](const std::function<bool()>& step) {
    // In this namespace, where the helper's mounts are not.
    const pid_t child = ::fork();
    if (child == 0)
      ::_exit(::setgid(alice->gid) == 0 && ::setuid(alice->uid) == 0 && step() ? 0 : 1);
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const auto outOfReach = [&] {
    return asAliceHere([&] {
      return ::rename((share / "sub").c_str(), (own() / "away").c_str()) == 0 &&
             ::mkdir((share / "sub").c_str(), 0755) == 0 &&
             ::mkdir((share / "sub" / "at").c_str(), 0755) == 0;
    });
  };
  const auto backInReach = [&] {
    return asAliceHere([&] {
      return ::rmdir((share / "sub" / "at").c_str()) == 0 &&
             ::rmdir((share / "sub").c_str()) == 0 &&
             ::rename((own() / "away").c_str(), (share / "sub").c_str()) == 0;
    });
  };

  ASSERT_EQ(asRoot(mountCall(at)), mounted(at));
  ASSERT_TRUE(outOfReach());
  const std::string gone =
      ": the RAM disk mounted there was moved with its folder, out of the "
      "reach of the mount it lay on; nothing was changed.";
  EXPECT_EQ(asRoot(unmountCall(at)), refusal("Cannot unmount " + at + gone));
  ASSERT_EQ(as(*alice, mountCall(at, 4)), mounted(at));
  EXPECT_EQ(asRoot(unmountCall(at)), refusal("Cannot unmount " + at + gone));
  EXPECT_EQ(asRoot(resizeCall(at, 8)), refusal("Cannot resize " + at + gone));
  EXPECT_EQ(inside({"/usr/bin/stat", "-f", "-c", "%b*%S", at}), "1024*4096\n") << "hers, as it was";

  // Root's RAM disk, out of sight on the file system of her folder beneath.
  const std::string reply = asInside(*alice, coveredCall(at));
  EXPECT_EQ(reply, mountRefusal(1, "Cannot open the folder beneath " + at +
                                       ": another mount on the file system of the folder beneath "
                                       "is out of the mount table's sight (its folder was moved "
                                       "out of the reach of the mount it lies on), so it could be "
                                       "moved into the folder beneath."));
  EXPECT_EQ(as(*alice, unmountCall(at)), kDone);
  ASSERT_TRUE(backInReach());
  EXPECT_EQ(asRoot(unmountCall(at)), kDone);
}

// An ACL as the kernel takes it in system.posix_acl_*: the owner, the
// named users, the owning group, the named groups, mask and others.
std::string aclNaming(const std::vector<uid_t>& users, const std::vector<gid_t>& groups) {
  std::string blob;
  const auto put = [&](std::uint16_t tag, std::uint32_t id) {
    const std::uint16_t perm = 7;
    blob.append(reinterpret_cast<const char*>(&tag), 2);
    blob.append(reinterpret_cast<const char*>(&perm), 2);
    blob.append(reinterpret_cast<const char*>(&id), 4);
  };
  const std::uint32_t version = 2, none = UINT32_MAX;
  blob.append(reinterpret_cast<const char*>(&version), 4);
  put(0x01, none);
  for (const uid_t uid : users) put(0x02, uid);
  put(0x04, none);
  for (const gid_t gid : groups) put(0x08, gid);
  put(0x10, none);
  put(0x20, none);
  return blob;
}

// Who may own files on a RAM disk, and whom its ACLs may name. On a user's:
// she, the groups she had when it was mounted and root, so that no ACL can
// be large (on a plain tmpfs every folder could hold two of 8,190 entries,
// 256 KiB of kernel memory that no size limit counts). On root's: anyone.
TEST_F(HelperAttackTest, AUsersRAMDiskHoldsOnlyHerOwnAndRootsFiles) {
  const gid_t shared = bob->gid;  // a group alice is in when she mounts
  const fs::path hers = own() / "owned", roots = temp / "rootowned" / "owned";
  fs::create_directory(hers);
  chownTo(hers, *alice);
  const std::string asAlice = "--reuid=" + std::to_string(alice->uid);
  const std::string herGroup = "--regid=" + std::to_string(alice->gid);
  ASSERT_EQ(inside({"/usr/bin/setpriv", asAlice, herGroup, "--groups=" + std::to_string(shared),
                    programs->helperCall, helper->socketPath(), mountCall(hers).dump()}),
            mounted(hers) + "\n");
  ASSERT_EQ(asRoot(mountCall(roots)), mounted(roots));
  std::vector<uid_t> many;
  for (uid_t uid = 70000; uid < 71000; ++uid) many.push_back(uid);
  struct Case {
    const char* what;
    fs::path disk;
    const TestUser* actor;  // nullptr: root
    std::vector<gid_t> groups;
    std::function<int(const fs::path&)> act;  // 0 or an errno
    int expected;
  };
  const auto create = [](const char* name) {
    return [name](const fs::path& disk) {
      const int fd = ::open((disk / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    };
  };
  const auto acl = [](const char* which, std::string blob) {
    return [which, blob](const fs::path& disk) {
      return ::setxattr(disk.c_str(), which, blob.data(), blob.size(), 0) == 0 ? 0 : errno;
    };
  };
  const auto group = [](gid_t gid) {
    return [gid](const fs::path& disk) {
      return ::chown((disk / "alices").c_str(), static_cast<uid_t>(-1), gid) == 0 ? 0 : errno;
    };
  };
  const char* access = "system.posix_acl_access";
  const char* defaults = "system.posix_acl_default";
  const uid_t aliceUid = alice->uid, bobUid = bob->uid;
  const gid_t aliceGid = alice->gid;
  const Case cases[] = {
      {"she writes", hers, alice.get(), {}, create("alices"), 0},
      {"root writes", hers, nullptr, {}, create("roots"), 0},
      {"bob writes where she lets him", hers, bob.get(), {}, create("bobs"), EOVERFLOW},
      {"she names herself, root and her groups",
       hers,
       alice.get(),
       {},
       acl(access, aclNaming({0, aliceUid}, {0, aliceGid, shared})),
       0},
      {"she names bob", hers, alice.get(), {}, acl(access, aclNaming({bobUid}, {})), EINVAL},
      {"she names 1,000 users", hers, alice.get(), {}, acl(defaults, aclNaming(many, {})), EINVAL},
      {"she gives a file to the group she had", hers, alice.get(), {shared}, group(shared), 0},
      {"she gives a file to a group she joined since",
       hers,
       alice.get(),
       {shared, 4242},
       group(4242),
       EOVERFLOW},
      {"bob writes in root's", roots, bob.get(), {}, create("bobs"), 0},
      {"root names 1,000 users in root's",
       roots,
       nullptr,
       {},
       acl(defaults, aclNaming(many, {})),
       0},
  };
  inside({"/usr/bin/chmod", "0777", roots.string()});
  inside({"/usr/bin/setpriv", asAlice, herGroup, "--clear-groups", "/usr/bin/chmod", "0777",
          hers.string()});
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!enterHelpersNamespace()) ::_exit(255);
      if (c.actor && (::setgroups(c.groups.size(), c.groups.data()) != 0 ||
                      ::setgid(c.actor->gid) != 0 || ::setuid(c.actor->uid) != 0)) {
        ::_exit(255);
      }
      ::_exit(c.act(c.disk));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.what;
  }
  EXPECT_EQ(as(*alice, unmountCall(hers)), kDone);
  EXPECT_EQ(asRoot(unmountCall(roots)), kDone);
}

// Calls on paths of 2,000 missing folders each: the helper makes them for
// the user, and what it logs of that stays within the user's budget.
TEST_F(HelperAttackTest, DeepPathsDoNotFillTheLog) {
  const std::size_t before = helper->log().size();
  for (int call = 0; call < 5; ++call) {
    std::string path = (own() / ("deep" + std::to_string(call))).string();
    for (int depth = 0; depth < 2000 && path.size() < 4000; ++depth) path += "/d";
    as(*alice, mountCall(path));
    as(*alice, unmountCall(path));
  }
  const std::string logged = helper->log().substr(before);
  // A few lines a call, however many folders it made: one for all of them.
  const auto lines = std::count(logged.begin(), logged.end(), '\n');
  EXPECT_LE(lines, 5 * 8) << logged.substr(0, 2000);
  std::size_t made = 0;
  for (std::size_t at = logged.find("createDirectory: created "); at != std::string::npos;
       at = logged.find("createDirectory: created ", at + 1)) {
    ++made;
  }
  EXPECT_EQ(made, 5u) << logged.substr(0, 2000);
}

// A second process of alice's, in a user+mount namespace of her own made
// before her RAM disks were mounted, exchanges two of her folders all the
// while the helper checks and acts; the host's mounts follow the folders.
// Whatever the names lead to at any moment, the helper acts only on the
// mounts it made for her, and attaches only the folder a RAM disk covers.
TEST_F(HelperAttackTest, RenamesFromTheUsersOwnNamespaceLeadTheHelperNowhere) {
  const fs::path race = own() / "race";
  std::string raceDisk;  // /dev/diskN of the disk-image row
  int imageMounts = 0;   // and how often the tool mounted it
  const auto folder = [&](const fs::path& path, uid_t owner) {
    inside({"/usr/bin/install", "-d", "-o", std::to_string(owner), path.string()});
  };
  // Root's mounts of the fixture lie in her folder: while they do, no folder
  // beneath is attached there at all (a rename could bring them in).
  for (const char* mount : {"bound", "runtime"})
    inside({"/usr/bin/umount", (own() / mount).string()});
  folder(race, alice->uid);
  // What a mount point shows in the helper's namespace: "" when nothing is
  // mounted there, else its mount options.
  const auto mountedInside = [&](const fs::path& path) {
    std::ifstream mountinfo("/proc/" + std::to_string(helper->pid()) + "/mountinfo");
    std::string found;
    for (std::string line; std::getline(mountinfo, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point, options;
      fields >> id >> parent >> device >> root >> point >> options;
      if (point == path.string()) found = options;
    }
    return found;
  };
  // Root's tmpfs "rootfs", as the helper's namespace shows it: its file
  // system's options ("" when it is gone).
  const auto rootsTmpfs = [&] {
    std::ifstream mountinfo("/proc/" + std::to_string(helper->pid()) + "/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      const auto at = line.find(" - tmpfs rootfs ");
      if (at != std::string::npos) return line.substr(at + 16);
    }
    return std::string();
  };
  struct Race {
    std::string name;
    std::string a, b;  // exchanged in `race`
    std::function<void()> before;
    std::function<void()> call;  // made again and again while the racer runs
    std::function<void()> after;
  };
  const std::vector<Race> races = {
      {"the folder beneath, while the RAM disk's folder swaps with a sibling", "vol", "decoy",
       [&] {
         folder(race / "vol", alice->uid);
         inside({"/usr/bin/install", "-o", std::to_string(alice->uid), "/dev/null",
                 (race / "vol" / "mine-marker").string()});
         folder(race / "decoy", alice->uid);
         inside({"/usr/bin/install", "-o", std::to_string(alice->uid), "/dev/null",
                 (race / "decoy" / "decoy-marker").string()});
         ASSERT_EQ(as(*alice, mountCall((race / "vol").string())),
                   mounted((race / "vol").string()));
       },
       [&] {
         const std::string reply = asInside(*alice, coveredCall((race / "vol").string()));
         if (reply.find("\ncovered: ") == std::string::npos) return;
         EXPECT_EQ(reply.find("decoy-marker"), std::string::npos) << reply;
         EXPECT_NE(reply.find("mine-marker"), std::string::npos) << reply;
       },
       [&] { EXPECT_EQ(as(*alice, unmountCall((race / "vol").string())), kDone); }},
      {"the folder beneath, while the RAM disk's folder swaps with one that root's mount masks",
       "vol3", "masked",
       [&] {
         folder(race / "vol3", alice->uid);
         folder(race / "masked", alice->uid);
         folder(race / "masked" / "secret", alice->uid);
         inside({"/usr/bin/install", "-m", "0644", "/dev/null",
                 (race / "masked" / "secret" / "TOPSECRET").string()});
         inside({"/usr/bin/mount", "-t", "tmpfs", "mask", (race / "masked" / "secret").string()});
         ASSERT_EQ(as(*alice, mountCall((race / "vol3").string())),
                   mounted((race / "vol3").string()));
       },
       [&] {
         // Root's mask lies in a folder she may move: nothing is attached
         // while it does, wherever the names lead.
         const std::string reply = asInside(*alice, coveredCall((race / "vol3").string()));
         EXPECT_EQ(reply.find("\ncovered: "), std::string::npos) << reply;
       },
       [&] {
         EXPECT_NE(mountedInside(race / "masked" / "secret"), "") << "root's mask";
         EXPECT_EQ(as(*alice, unmountCall((race / "vol3").string())), kDone);
         inside({"/usr/bin/umount", (race / "masked" / "secret").string()});
       }},
      {"root's freeze, while her RAM disk's folder swaps with one of root's tmpfs", "vol4",
       "rootfs",
       [&] {
         folder(race / "vol4", alice->uid);
         folder(race / "rootfs", alice->uid);
         inside({"/usr/bin/mount", "-t", "tmpfs", "rootfs", (race / "rootfs").string()});
         ASSERT_EQ(as(*alice, mountCall((race / "vol4").string())),
                   mounted((race / "vol4").string()));
       },
       [&] {
         // While her RAM disk is recorded there, root's freeze of the
         // path is of hers or refused: root's tmpfs stays writable.
         const std::string frozen = asRoot(readOnlyCall((race / "vol4").string()));
         EXPECT_EQ(rootsTmpfs().substr(0, 2), "rw") << frozen;
         for (int i = 0; frozen == kDone && i < 100; ++i) {
           if (asRoot(readOnlyCall((race / "vol4").string(), false)) == kDone) break;
         }
       },
       [&] {
         inside({"/usr/bin/umount", "-R", (race / "rootfs").string()});
         as(*alice, unmountCall((race / "vol4").string()));
       }},
      {"her RAM disk's folder swaps with the folder of root's read-only bind of it", "vol2", "view",
       [&] {
         folder(race / "vol2", alice->uid);
         folder(race / "view", alice->uid);
         ASSERT_EQ(as(*alice, mountCall((race / "vol2").string())),
                   mounted((race / "vol2").string()));
         inside({"/usr/bin/mount", "--bind", "-o", "ro", (race / "vol2").string(),
                 (race / "view").string()});
       },
       [&] {
         as(*alice, readOnlyCall((race / "vol2").string(), false));
         as(*alice, readOnlyCall((race / "view").string(), false));
         as(*alice, resizeCall((race / "vol2").string(), 20));
         as(*alice, unmountCall((race / "view").string()));
       },
       [&] {
         const std::string view = mountedInside(race / "view");
         EXPECT_TRUE(view.starts_with("ro")) << "root's bind: " << view;
         EXPECT_EQ(as(*alice, unmountCall((race / "vol2").string())), kDone);
         EXPECT_TRUE(mountedInside(race / "view").starts_with("ro"));
         inside({"/usr/bin/umount", (race / "view").string()});
       }},
      {"a mount, while her folder swaps with one of root's in it", "m3", "roots",
       [&] {
         folder(race / "m3", alice->uid);
         inside({"/usr/bin/install", "-o", std::to_string(alice->uid), "/dev/null",
                 (race / "m3" / "her-marker").string()});
         folder(race / "roots", 0);
         inside({"/usr/bin/install", "/dev/null", (race / "roots" / "root-marker").string()});
       },
       [&] {
         if (mountedInside(race / "m3") != "" || mountedInside(race / "roots") != "") return;
         as(*alice, mountCall((race / "m3").string()));
       },
       [&] {
         // Only ever on her folder, whichever name it has now.
         const bool onFirst = mountedInside(race / "m3") != "";
         const fs::path on = race / (onFirst ? "m3" : "roots");
         ASSERT_NE(mountedInside(on), "");
         const std::string reply = asInside(*alice, coveredCall(on.string()));
         EXPECT_NE(reply.find("her-marker"), std::string::npos) << reply;
         EXPECT_EQ(reply.find("root-marker"), std::string::npos) << reply;
         EXPECT_EQ(as(*alice, unmountCall(on.string())), kDone);
       }},
      {"a save that unmounts, while her RAM disk's folder swaps with root's read-only bind of it",
       "s1", "sview",
       [&] {
         folder(race / "s1", alice->uid);
         folder(race / "sview", alice->uid);
         ASSERT_EQ(as(*alice, mountCall((race / "s1").string())), mounted((race / "s1").string()));
         inside({"/usr/bin/mount", "--bind", "-o", "ro", (race / "s1").string(),
                 (race / "sview").string()});
       },
       [&] {
         as(*alice, saveCall((race / "s1").string(), image()));
         as(*alice, saveCall((race / "sview").string(), image()));
         if (mountedInside(race / "s1") == "") as(*alice, mountCall((race / "s1").string()));
       },
       [&] {
         // Root's bind is never what a save unmounts.
         const fs::path names[] = {race / "s1", race / "sview"};
         int views = 0;
         for (const fs::path& name : names) views += mountedInside(name).starts_with("ro");
         EXPECT_EQ(views, 1);
         for (const fs::path& name : names) {
           if (mountedInside(name).starts_with("rw")) {
             EXPECT_EQ(as(*alice, unmountCall(name.string())), kDone);
           }
         }
         for (const fs::path& name : names) {
           if (mountedInside(name).starts_with("ro")) inside({"/usr/bin/umount", name.string()});
         }
       }},
      {"a disk-image mount, while its folder swaps with root's read-only bind of her volume", "dp",
       "dview",
       [&] {
         folder(race / "dp", alice->uid);
         folder(race / "dview", alice->uid);
         // Her disk as the tools know it, its volume a tmpfs whose source
         // names the device, and root's read-only bind of that volume.
         std::istringstream attached(
             inside({"/usr/bin/hdiutil", "attach", "-nomount", "ram://4096"}));
         attached >> raceDisk;
         inside({"/usr/bin/chown", std::to_string(alice->uid), raceDisk});
         const std::string store =
             (temp / "fakes/state/disks" / raceDisk.substr(9) / "store").string();
         inside({"/usr/bin/mount", "-t", "tmpfs", raceDisk, store});
         inside({"/usr/bin/mount", "--bind", "-o", "ro", store, (race / "dview").string()});
       },
       [&] {
         const std::string& disk = raceDisk;
         if (mountedInside(race / "dp").starts_with("rw") ||
             mountedInside(race / "dview").starts_with("rw")) {
           for (const char* name : {"dp", "dview"}) {
             as(*alice, saveCall((race / name).string(), image()));
           }
           return;
         }
         imageMounts += as(*alice, mountImageCall(disk, (race / "dp").string())) == kDone;
       },
       [&] {
         // Root's bind is never what a save unmounts: it was never taken
         // for the volume the tool mounted.
         EXPECT_GT(imageMounts, 0);
         const fs::path names[] = {race / "dp", race / "dview"};
         int views = 0;
         for (const fs::path& name : names) views += mountedInside(name).starts_with("ro");
         EXPECT_EQ(views, 1);
         for (const fs::path& name : names) {
           while (mountedInside(name) != "") inside({"/usr/bin/umount", name.string()});
         }
         inside({"/usr/bin/hdiutil", "detach", raceDisk});
       }},
      {"an unmount with root's mount inside, while the folder above leaves a bind's reach",
       "share/sub", "sub2",
       [&] {
         for (const char* f : {"share", "share/sub", "share/sub/R", "sub2"})
           folder(race / f, alice->uid);
         inside({"/usr/bin/install", "-d", (temp / "srv2").string()});
         inside({"/usr/bin/mount", "--bind", (race / "share").string(), (temp / "srv2").string()});
         const std::string disk = (temp / "srv2/sub/R").string();
         ASSERT_EQ(as(*alice, mountCall(disk)), mounted(disk));
         inside({"/usr/bin/install", "-d", disk + "/rootin"});
         ASSERT_EQ(asRoot(mountCall(disk + "/rootin")), mounted(disk + "/rootin"));
       },
       [&] {
         // Out of reach, the mount table shows neither RAM disk: an unmount
         // must see root's inside all the same.
         EXPECT_NE(as(*alice, unmountCall((temp / "srv2/sub/R").string())), kDone);
       },
       [&] {
         if (mountedInside(temp / "srv2/sub/R") == "") {
           ASSERT_EQ(::renameat2(AT_FDCWD, (race / "share/sub").c_str(), AT_FDCWD,
                                 (race / "sub2").c_str(), RENAME_EXCHANGE),
                     0);
         }
         const std::string disk = (temp / "srv2/sub/R").string();
         EXPECT_NE(mountedInside(disk + "/rootin"), "") << "root's mount, not taken along";
         EXPECT_EQ(asRoot(unmountCall(disk + "/rootin")), kDone);
         EXPECT_EQ(as(*alice, unmountCall(disk)), kDone);
         inside({"/usr/bin/umount", (temp / "srv2").string()});
       }},
      {"the folder beneath, while the folder of root's mask leaves a bind's reach and comes back",
       "share3/sub", "sub3",
       [&] {
         for (const char* f : {"share3", "share3/sub", "share3/vol", "sub3"})
           folder(race / f, alice->uid);
         folder(race / "share3/sub/box", 0);
         inside({"/usr/bin/install", "-m", "0644", "/dev/null",
                 (race / "share3/sub/box/TOPSECRET").string()});
         inside({"/usr/bin/install", "-d", (temp / "srv3").string()});
         inside({"/usr/bin/mount", "--bind", (race / "share3").string(), (temp / "srv3").string()});
         inside({"/usr/bin/mount", "-t", "tmpfs", "mask", (temp / "srv3/sub/box").string()});
         ASSERT_EQ(as(*alice, mountCall((temp / "srv3/vol").string())),
                   mounted((temp / "srv3/vol").string()));
       },
       [&] {
         // In reach, the mask lies in a folder she may move; out of reach,
         // the table does not show it: never attached either way.
         const std::string reply = asInside(*alice, coveredCall((temp / "srv3/vol").string()));
         EXPECT_EQ(reply.find("\ncovered: "), std::string::npos) << reply;
       },
       [&] {
         if (mountedInside(temp / "srv3/sub/box") == "") {
           ASSERT_EQ(::renameat2(AT_FDCWD, (race / "share3/sub").c_str(), AT_FDCWD,
                                 (race / "sub3").c_str(), RENAME_EXCHANGE),
                     0);
         }
         EXPECT_EQ(as(*alice, unmountCall((temp / "srv3/vol").string())), kDone);
         inside({"/usr/bin/umount", (temp / "srv3/sub/box").string()});
         inside({"/usr/bin/umount", (temp / "srv3").string()});
       }},
      {"a mount, while its folder swaps with a sibling", "m1", "m2",
       [&] {
         folder(race / "m1", alice->uid);
         folder(race / "m2", alice->uid);
         inside({"/usr/bin/install", "-o", std::to_string(alice->uid), "/dev/null",
                 (race / "m2" / "m2-marker").string()});
       },
       [&] {
         if (mountedInside(race / "m1") != "" || mountedInside(race / "m2") != "") return;
         as(*alice, mountCall((race / "m1").string()));
       },
       [&] {
         // On whichever folder the name led to: the record knows which,
         // so the folder beneath is that one.
         const bool onFirst = mountedInside(race / "m1") != "";
         const fs::path on = race / (onFirst ? "m1" : "m2");
         ASSERT_NE(mountedInside(on), "");
         const std::string reply = asInside(*alice, coveredCall(on.string()));
         EXPECT_NE(reply.find("\ncovered: "), std::string::npos) << reply;
         EXPECT_EQ(reply.find("m2-marker") != std::string::npos, !onFirst) << reply;
         EXPECT_EQ(as(*alice, unmountCall(on.string())), kDone);
       }},
  };
  for (const Race& r : races) {
    SCOPED_TRACE(r.name);
    r.before();
    if (HasFatalFailure()) return;
    std::string tag = r.a;
    std::replace(tag.begin(), tag.end(), '/', '-');
    const fs::path counted = temp / ("exchanges-" + tag);
    const pid_t racer = ::fork();
    if (racer == 0) {
      const int out = ::open(counted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, STDOUT_FILENO);
      const std::string uid = std::to_string(alice->uid), gid = std::to_string(alice->gid);
      ::execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + uid).c_str(), ("--regid=" + gid).c_str(),
              "--clear-groups", "/usr/bin/unshare", "-Urm", programs->renameRacer.c_str(),
              race.c_str(), r.a.c_str(), r.b.c_str(), "1500", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    int calls = 0;
    while (::waitpid(racer, &status, WNOHANG) == 0) {
      r.call();
      ++calls;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the racer failed";
    EXPECT_GT(std::stol(testing::readTextFile(counted)), 1000) << "it hardly raced";
    EXPECT_GT(calls, 0);
    r.after();
  }
  EXPECT_EQ(as(*bob, json::parse(kPing)), "{}");
}

TEST_F(HelperAttackTest, EveryAttemptIsRefusedAndChangesNothing) {
  // RAM disks that the helper made: alice's, bob's, and root's inside
  // alice's (nobody else can own a folder there).
  const std::string mine = (own() / "mine").string();
  const std::string theirs = (bobs() / "theirs").string();
  const std::string outer = (own() / "outer").string();
  const std::string inner = outer + "/shared/root";
  ASSERT_EQ(as(*alice, mountCall(mine)), mounted(mine));
  ASSERT_EQ(as(*bob, mountCall(theirs)), mounted(theirs));
  ASSERT_EQ(as(*alice, mountCall(outer)), mounted(outer));
  inside({"/usr/bin/install", "-d", inner});
  ASSERT_EQ(asRoot(mountCall(inner)), mounted(inner));
  // Root's bind of a folder in alice's RAM disk, in a folder of root's.
  const std::string rootsBind = (temp / "rootbind").string();
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), mine + "/sub"});
  inside({"/usr/bin/install", "-d", rootsBind});
  inside({"/usr/bin/mount", "--bind", mine + "/sub", rootsBind});
  fs::create_directory_symlink(mine, own() / "link");
  // Root's read-only bind of alice's whole RAM disk: its source and root
  // are those of the RAM disk, but it is root's.
  const std::string rootsView = (temp / "rootview").string();
  inside({"/usr/bin/install", "-d", rootsView});
  inside({"/usr/bin/mount", "--bind", "-o", "ro", mine, rootsView});
  // A file system of root's mounted twice: through a bind of part of it a
  // folder of alice's with her RAM disk, through the whole of it root's
  // mask, in a folder that every user may change.
  const std::string twice = (temp / "twice").string();
  const std::string viaBind = (temp / "via-bind").string();
  inside({"/usr/bin/install", "-d", twice, viaBind});
  inside({"/usr/bin/mount", "-t", "tmpfs", "-o", "mode=0755", "twice", twice});
  inside({"/usr/bin/install", "-d", twice + "/home", twice + "/shared/box/secret"});
  inside({"/usr/bin/chmod", "0777", twice + "/shared"});
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), twice + "/home/u"});
  inside({"/usr/bin/mount", "-t", "tmpfs", "mask", twice + "/shared/box/secret"});
  inside({"/usr/bin/mount", "--bind", twice + "/home", viaBind});
  const std::string throughBind = viaBind + "/u";
  ASSERT_EQ(as(*alice, mountCall(throughBind)), mounted(throughBind));
  // A RAM disk over a folder part of which root's mount hides.
  const std::string masked = (own() / "masked").string();
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), masked, masked + "/sub"});
  inside({"/usr/bin/mount", "-t", "tmpfs", "mask", masked + "/sub"});
  ASSERT_EQ(as(*alice, mountCall(masked)), mounted(masked));
  fs::create_directory_symlink(temp / "rootowned", support() / "sync/linked");
  const std::string fifo = (support() / "sync/RAM-1/fifo.sparseimage").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  chownTo(fifo, *alice);
  const std::string rootsDisk = deviceNode("kelvane-e2e-roots", 0);
  const std::string bobsDisk = deviceNode("kelvane-e2e-bobs", bob->uid);
  const std::string alicesDisk = deviceNode("kelvane-e2e-alices", alice->uid);
  const std::string pid = std::to_string(sleeper);
  const std::string memory = "MB is larger than this machine's memory and swap";
  const std::string target = (own() / "vol").string();
  const std::string forged = "error dev.kelvane.Kelvane.helper helper: forged";
  const std::string longPath = own().string() + std::string(PATH_MAX, 'x').replace(0, 1, "/");
  const std::string hugePath = own().string() + std::string(60000, 'x').replace(0, 1, "/");
  inside({"/usr/bin/install", "-d", "-m", "0700", "/dev/kelvane-e2e-private"});
  // Paths just below PATH_MAX of control characters, in components of 200.
  std::string controlDevice = "/dev", controlPath = own().string();
  while (controlDevice.size() < 3800) controlDevice += "/" + std::string(200, '\x01');
  while (controlPath.size() < 3800) controlPath += "/" + std::string(200, '\x01');
  const std::string hiddenDisk = "/dev/kelvane-e2e-private/disk";
  inside({"/usr/bin/mknod", hiddenDisk, "b", "7", "3001"});
  inside({"/usr/bin/chown", std::to_string(alice->uid), hiddenDisk});
  // Alice's disk-image volume (a tmpfs whose source names her device plays
  // it) and root's bind of it.
  const std::string imageVolume = (temp / "images" / "volume").string();
  const std::string imageView = (temp / "images" / "view").string();
  inside({"/usr/bin/install", "-d", "-o", std::to_string(alice->uid), imageVolume});
  inside({"/usr/bin/install", "-d", imageView});
  inside({"/usr/bin/mount", "-t", "tmpfs", alicesDisk, imageVolume});
  inside({"/usr/bin/mount", "--bind", imageVolume, imageView});

  struct Case {
    std::string name;
    json call;
    std::string reply;  // the whole reply; with `partly`, a part of it
    bool partly = false;
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  std::vector<Case> cases = {
      // Mount points on files that root's programs trust.
      {"alice's own /proc folder", mountCall("/proc/" + pid),
       mountRefusal(3, SystemTreeCheck::message("/proc/" + pid))},
      {"its fd folder", mountCall("/proc/" + pid + "/fd"),
       mountRefusal(3, SystemTreeCheck::message("/proc/" + pid + "/fd"))},
      {"a proc mounted elsewhere", mountCall((temp / "proc" / pid).string()),
       mountRefusal(1, "Cannot mount RAM disk at " + (temp / "proc" / pid).string() +
                           ": the folder is on a system file system, not on ordinary storage.")},
      {"another user's runtime folder", mountCall("/run/user/" + std::to_string(bob->uid) + "/x"),
       mountRefusal(3, SystemTreeCheck::message("/run/user/" + std::to_string(bob->uid) + "/x"))},
      {"a cgroup folder", mountCall("/sys/fs/cgroup/x"),
       mountRefusal(3, SystemTreeCheck::message("/sys/fs/cgroup/x"))},
      // Tools that hang or print without end, and files that block.
      {"an image that is a FIFO", periodicCall(mine, fifo),
       refusal("Cannot write a snapshot image to " + fifo + ": it is not a regular file.")},
      {"a tool stopped by its caller", periodicCall(mine, image()),
       refusal("hdiutil create failed: /usr/bin/hdiutil did not finish within 2 seconds and was "
               "stopped."),
       false, [&] { testing::writeTextFile(temp / "fakes/state/behaviour", "stop"); },
       [&] { fs::remove(temp / "fakes/state/behaviour"); }},
      {"a tool that prints without end", periodicCall(mine, image()),
       "the same complaint on [...]\"}", true,  // cut at 4 KiB
       [&] { testing::writeTextFile(temp / "fakes/state/behaviour", "flood"); },
       [&] { fs::remove(temp / "fakes/state/behaviour"); }},
      // Devices that are not the caller's.
      {"root's block device", mountImageCall(rootsDisk, target),
       refusal("Cannot mount " + rootsDisk + " at " + target + ": the volume device " + rootsDisk +
               " belongs to another user.")},
      {"another user's disk image", mountImageCall(bobsDisk, target),
       refusal("Cannot mount " + bobsDisk + " at " + target + ": the volume device " + bobsDisk +
               " belongs to another user.")},
      {"a file named as a device", mountImageCall("/dev/../etc/shadow", target),
       refusal("Cannot mount /dev/../etc/shadow at " + target +
               ": the volume device must be a /dev/ path without \".\" or \"..\" components.")},
      {"a device in a folder alice may not read", mountImageCall(hiddenDisk, target),
       refusal("Cannot mount " + hiddenDisk + " at " + target + ": the volume device " +
               hiddenDisk + ": Permission denied.")},
      {"a character device", mountImageCall("/dev/null", target),
       refusal("Cannot mount /dev/null at " + target +
               ": the volume device /dev/null is not a block device.")},
      {"a disk image on another user's folder", mountImageCall(alicesDisk, theirs),
       refusal("Cannot mount " + alicesDisk + " at " + theirs +
               ": the folder belongs to another user.")},
      {"a disk image over alice's RAM disk", mountImageCall(alicesDisk, mine),
       refusal("Cannot mount " + alicesDisk + " at " + mine + ": it is already a RAM disk.")},
      // Snapshot sources that are not the caller's RAM disks.
      {"root's read-only bind mount over alice's folder",
       saveCall((own() / "bound").string(), image()),
       // Its source is the disk the folder is on: root's.
       "Cannot save a snapshot of " + (own() / "bound").string() + ": the volume device /dev/",
       true},
      {"root's bind of alice's disk-image volume", saveCall(imageView, image()),
       refusal("Cannot save a snapshot of " + imageView +
               ": it is not a disk-image volume that the helper mounted there.")},
      {"a tmpfs alice owns, as a snapshot source", saveCall((own() / "runtime").string(), image()),
       refusal("Cannot save a snapshot of " + (own() / "runtime").string() +
               ": it is neither a RAM disk the helper mounted nor a disk-image volume.")},
      {"another user's RAM disk", saveCall(theirs, image()),
       refusal("Cannot save a snapshot of " + theirs + ": the volume belongs to another user.")},
      {"another user's RAM disk, left mounted", periodicCall(theirs, image()),
       refusal("Cannot save a snapshot of " + theirs + ": the volume belongs to another user.")},
      {"a source reached through a link", periodicCall((own() / "link").string(), image()),
       refusal("Cannot save a snapshot of " + (own() / "link").string() +
               ": the path contains a symbolic link.")},
      {"an image outside the support folder", periodicCall(mine, (temp / "x.img").string()),
       refusal("Cannot write a snapshot image to " + (temp / "x.img").string() +
               ": snapshot images must be inside " + support().string() + ".")},
      {"an image reached through a link",
       periodicCall(mine, (support() / "sync/linked/x.img").string()),
       refusal("Cannot write a snapshot image to " + (support() / "sync/linked/x.img").string() +
               ": the path contains a symbolic link.")},
      {"a snapshot that would detach root's RAM disk", saveCall(outer, image()),
       refusal("Cannot save a snapshot of " + outer + ": another mount sits inside it, at " +
               inner + ".")},
      // Unmounts of what the helper did not make, or of more than one mount.
      {"a tmpfs alice owns that the helper did not make", unmountCall((own() / "runtime").string()),
       refusal("Cannot unmount " + (own() / "runtime").string() +
               ": it is not a RAM disk that the helper mounted.")},
      {"alice's RAM disk with root's inside", unmountCall(outer),
       refusal("Cannot unmount " + outer + ": another mount sits inside it, at " + inner + ".")},
      {"root's bind of a folder in alice's RAM disk", unmountCall(rootsBind),
       refusal("Cannot unmount " + rootsBind + ": it is not a RAM disk that the helper mounted.")},
      {"another user's RAM disk", unmountCall(theirs),
       refusal("Cannot unmount " + theirs + ": the RAM disk belongs to another user.")},
      // Read-only switches of what is not the caller's own RAM disk.
      {"a tmpfs alice owns that the helper did not make, read-only",
       readOnlyCall((own() / "runtime").string()),
       refusal("Cannot make " + (own() / "runtime").string() +
               " read-only: it is not a RAM disk that the helper mounted.")},
      {"root's bind of a folder in alice's RAM disk, read-only", readOnlyCall(rootsBind),
       refusal("Cannot make " + rootsBind +
               " read-only: it is not a RAM disk that the helper mounted.")},
      {"another user's RAM disk, read-only", readOnlyCall(theirs),
       refusal("Cannot make " + theirs + " read-only: the RAM disk belongs to another user.")},
      {"another user's RAM disk, writable", readOnlyCall(theirs, false),
       refusal("Cannot make " + theirs + " writable: the RAM disk belongs to another user.")},
      {"alice's RAM disk reached through a link", readOnlyCall((own() / "link").string()),
       refusal("Cannot make " + (own() / "link").string() +
               " read-only: the path contains a symbolic link.")},
      {"a folder with nothing mounted on it", readOnlyCall(own().string()),
       refusal("Cannot make " + own().string() + " read-only: nothing is mounted there.")},
      // New sizes for what is not the caller's own RAM disk, or beyond the
      // size rules.
      {"a tmpfs alice owns that the helper did not make, resized",
       resizeCall((own() / "runtime").string(), 64),
       refusal("Cannot resize " + (own() / "runtime").string() +
               ": it is not a RAM disk that the helper mounted.")},
      {"another user's RAM disk, resized", resizeCall(theirs, 64),
       refusal("Cannot resize " + theirs + ": the RAM disk belongs to another user.")},
      {"alice's RAM disk reached through a link, resized",
       resizeCall((own() / "link").string(), 64),
       refusal("Cannot resize " + (own() / "link").string() +
               ": the path contains a symbolic link.")},
      {"a folder with nothing mounted on it, resized", resizeCall(own().string(), 64),
       refusal("Cannot resize " + own().string() + ": nothing is mounted there.")},
      {"a size below 1 MB", resizeCall(mine, 0),
       refusal("Cannot resize " + mine + ": the size must be at least 1 MB.")},
      {"a size past memory and swap", resizeCall(mine, INT64_MAX),
       "Cannot resize " + mine +
           ": the size of 9223372036854775807 MB is larger than this machine's memory and swap (",
       true},
      // The folder beneath a RAM disk that is not the caller's own, or
      // that other mounts hide parts of, or attached where it must not go.
      {"another user's RAM disk, the folder beneath", coveredCall(theirs),
       mountRefusal(1, "Cannot open the folder beneath " + theirs +
                           ": the RAM disk belongs to another user.")},
      {"a tmpfs alice owns that the helper did not make, the folder beneath",
       coveredCall((own() / "runtime").string()),
       mountRefusal(1, "Cannot open the folder beneath " + (own() / "runtime").string() +
                           ": it is not a RAM disk that the helper mounted.")},
      {"root's bind of a folder in alice's RAM disk, the folder beneath", coveredCall(rootsBind),
       mountRefusal(1, "Cannot open the folder beneath " + rootsBind +
                           ": it is not a RAM disk that the helper mounted.")},
      {"alice's RAM disk reached through a link, the folder beneath",
       coveredCall((own() / "link").string()),
       mountRefusal(1, "Cannot open the folder beneath " + (own() / "link").string() +
                           ": the path contains a symbolic link.")},
      {"a folder with nothing mounted on it, the folder beneath", coveredCall(own().string()),
       mountRefusal(
           1, "Cannot open the folder beneath " + own().string() + ": nothing is mounted there.")},
      {"a folder beneath with root's mount hiding part of it", coveredCall(masked),
       mountRefusal(1, "Cannot open the folder beneath " + masked +
                           ": another mount sits in the folder beneath, at " + masked + "/sub.")},
      // Root's read-only bind in alice's own folder: she could move the
      // folder it is in into the one beneath while that is attached, where
      // it would show without root's mount.
      {"the folder beneath, with root's mount in a folder alice could move in", coveredCall(mine),
       mountRefusal(1, "Cannot open the folder beneath " + mine + ": another mount, at " +
                           (own() / "bound").string() +
                           ", lies in a folder that others than root may change, so it could be "
                           "moved into the folder beneath.")},
      {"the folder beneath, with root's mask on another mount of the same file system",
       coveredCall(throughBind),
       mountRefusal(1, "Cannot open the folder beneath " + throughBind + ": another mount, at " +
                           twice +
                           "/shared/box/secret, lies in a folder that others than root "
                           "may change, so it could be moved into the folder beneath.")},
      // Where the folder beneath goes is the helper's choice: a call that
      // names a place (root's bind of a folder of alice's, here, which a
      // helper once took for its own leftover and detached) is no call.
      {"the folder beneath attached where alice says",
       {{"selector", "openCoveredFolderWithMountPath:attachPath:reply:"},
        {"arguments", {mine, (own() / "bound").string()}}},
       "closed"},
      // Root's bind of alice's whole RAM disk is root's, not hers.
      {"root's read-only bind of alice's RAM disk, writable", readOnlyCall(rootsView, false),
       refusal("Cannot make " + rootsView +
               " writable: it is not a RAM disk that the helper mounted.")},
      {"root's read-only bind of alice's RAM disk, unmounted", unmountCall(rootsView),
       refusal("Cannot unmount " + rootsView + ": it is not a RAM disk that the helper mounted.")},
      {"root's read-only bind of alice's RAM disk, resized", resizeCall(rootsView, 64),
       refusal("Cannot resize " + rootsView + ": it is not a RAM disk that the helper mounted.")},
      {"a folder in root's read-only bind of alice's RAM disk", mountCall(rootsView + "/sub"),
       mountRefusal(1, "Cannot mount RAM disk at " + rootsView +
                           "/sub: the folder is on a read-only mount.")},
      {"root's read-only bind of alice's RAM disk, saved and unmounted",
       saveCall(rootsView, image()),
       refusal("Cannot save a snapshot of " + rootsView +
               ": it is not a RAM disk that the helper mounted.")},
      {"root's read-only bind of alice's RAM disk, the folder beneath", coveredCall(rootsView),
       mountRefusal(1, "Cannot open the folder beneath " + rootsView +
                           ": it is not a RAM disk that the helper mounted.")},
      // Sizes and counts.
      {"a size the kernel would wrap to unlimited", mountCall(target, std::int64_t{1} << 44),
       memory, true},
      {"the largest size", mountCall(target, INT64_MAX), memory, true},
      {"a RAM disk over alice's own", mountCall(mine),
       mountRefusal(1, "Cannot mount RAM disk at " + mine + ": it is already a RAM disk.")},
      // Log lines, and paths the system's tools cannot handle.
      // (After a second's pause: the rows before may have used up the
      // user's log lines for this second, and this one's line is looked at.)
      {"a newline in a path", mountCall((temp / "rootowned").string() + "/x\n" + forged),
       mountRefusal(1, "Cannot create directory at " + (temp / "rootowned").string() + "/x\n" +
                           forged + ": Permission denied."),
       false, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }},
      {"a NUL byte that would end the path early", mountCall(std::string("/dev\0/shm/x", 12)),
       "closed"},
      {"a path of 60,000 bytes", mountCall(hugePath),
       mountRefusal(1, "Cannot mount RAM disk at " + hugePath.substr(0, 256) +
                           "[...]: the path is longer than 4095 bytes.")},
      {"a device and a folder of 30,000 bytes each",
       mountImageCall("/dev/" + std::string(30000, 'd'), hugePath.substr(0, 30000)), " [...]\"}",
       true},
      {"names that JSON writes six times over", mountImageCall(controlDevice, controlPath),
       " [...]\"}", true},
      {"a path longer than PATH_MAX", mountCall(longPath),
       mountRefusal(1, "Cannot mount RAM disk at " + longPath.substr(0, 256) +
                           "[...]: the path is longer than 4095 bytes.")},
  };
  if (hasCgroups) {
    cases.push_back({"a cgroup folder delegated to alice", mountCall(delegated.string()),
                     mountRefusal(1, "Cannot mount RAM disk at " + delegated.string() +
                                         ": the folder is on a system file system, not on "
                                         "ordinary storage.")});
  }
  // The 65th RAM disk of one user; alice holds 4 already.
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back((own() / ("many" + std::to_string(i))).string());
    fs::create_directory(many.back());
    chownTo(many.back(), *alice);
  }
  cases.push_back({"one RAM disk more than a user may hold", mountCall(target),
                   mountRefusal(1, "Cannot mount RAM disk at " + target + ": user " +
                                       std::to_string(alice->uid) +
                                       " has 64 RAM disks mounted already; unmount one first."),
                   false,
                   [&] {
                     for (const auto& p : many) ASSERT_EQ(as(*alice, mountCall(p)), mounted(p));
                   },
                   [&] {
                     for (const auto& p : many) ASSERT_EQ(as(*alice, unmountCall(p)), kDone);
                   }});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools->takeCalls();
    const std::string before = state();
    const auto logSize = fs::file_size(temp / "helper/helper.log");
    c.before();
    const std::string reply = as(*alice, c.call);
    EXPECT_LT(reply.size(), 13000u);  // a bounded message, whatever came in
    if (c.partly) {
      EXPECT_NE(reply.find(c.reply), std::string::npos) << reply.substr(0, 500);
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    c.after();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(as(*bob, json::parse(kPing)), "{}");  // still serving
    const std::string logged = helper->log().substr(logSize);
    EXPECT_LT(logged.size(), 65536u);
    for (std::size_t start = 0, end; (end = logged.find('\n', start)) != std::string::npos;
         start = end + 1) {
      EXPECT_LE(end - start, 16500u) << "a log line too long for journald";
    }
  }
  // No tool ran but the misbehaving ones, and none of them is left.
  EXPECT_EQ(inside({"/usr/bin/pgrep", "-f", "hdiutil create"}), "");
  const std::string log = helper->log();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos);
  EXPECT_NE(log.find("x\\nerror dev.kelvane.Kelvane.helper helper: forged"), std::string::npos);

  // Without root's mounts in her folders, her own folder beneath is
  // attached where the helper chose, in a folder
  // of root's, while she holds the connection; there she writes into the
  // folder and not into the RAM disk over it; detached when she lets go.
  // (The helper's namespace has the mounts, this one not.)
  ASSERT_EQ(as(*alice, unmountCall(masked)), kDone);
  for (const fs::path& mount : {fs::path(masked) / "sub", own() / "bound", own() / "runtime"}) {
    inside({"/usr/bin/umount", mount.string()});
  }
  const std::string before = state();
  const std::string attached = asInside(*alice, coveredCall(mine));
  const json reply = json::parse(attached.substr(0, attached.find('\n')));
  const std::string attachPoints =
      (helper->runDirectory() / "covered" / std::to_string(alice->uid)).string() + "/";
  EXPECT_TRUE(reply["mountedPath"].get<std::string>().starts_with(attachPoints)) << attached;
  EXPECT_EQ(attached.substr(attached.find('\n') + 1), "covered: written-while-attached write=ok");
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(fs::exists(own() / "mine" / "written-while-attached"));
  EXPECT_EQ(inside({"/usr/bin/find", mine, "-name", "written-while-attached"}), "");
  // Nobody else may pass into her attach points, nor rename in them.
  struct stat points {};
  ASSERT_EQ(::stat(attachPoints.c_str(), &points), 0);
  EXPECT_EQ(points.st_uid, 0u);
  EXPECT_EQ(points.st_mode & 0077, 0010u) << "group bits show the access list's mask";

  // What alice may ask is still done, with her own rights.
  EXPECT_EQ(as(*alice, periodicCall(mine, image())), kDone);
  EXPECT_EQ(tools->takeCalls(),
            (std::vector<std::string>{"hdiutil create -srcfolder " + mine + " -format UDSP -ov " +
                                      image().string()}));
  struct stat written {};
  ASSERT_EQ(::stat(image().c_str(), &written), 0);
  EXPECT_EQ(written.st_uid, alice->uid);
  EXPECT_EQ(written.st_mode & 07777, 0600u);
  EXPECT_EQ(asRoot(unmountCall(inner)), kDone);
  EXPECT_EQ(as(*alice, unmountCall(outer)), kDone);
}

}  // namespace
}  // namespace kelvane::e2e
