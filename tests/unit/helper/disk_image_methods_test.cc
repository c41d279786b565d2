// The helper's disk-image methods against real folders and real tmpfs
// mounts, with the tools faked. Needs root, like the helper.
#include "helper/disk_image_methods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "core/system/mount_point_probe.h"
#include "helper/full_disk_access_probe.h"
#include "tests/support/test_support.h"

namespace kelvane::helper {
namespace {

namespace fs = std::filesystem;
using protocol::CodeReply;

constexpr uid_t kUser = 4242;  // needs no password entry: only numbers are checked
const PeerCredentials kCaller{1, kUser, kUser, {}};
const PeerCredentials kRoot{1, 0, 0, {}};

// One tool run as the fake saw it. Equality covers the identity as well as the command, so the
// right command run as the wrong user fails a test.
struct ToolCall {
  std::string tool;
  std::vector<std::string> arguments;
  std::optional<uid_t> as;  // nullopt: root
  bool operator==(const ToolCall&) const = default;
};

// googletest prints mismatching calls with this; it is found because it sits in the same namespace
// as ToolCall.
std::ostream& operator<<(std::ostream& out, const ToolCall& call) {
  out << call.tool;
  for (const auto& a : call.arguments) out << " " << a;
  return out << " [as " << (call.as ? std::to_string(*call.as) : "root") << "]";
}

// Takes the place of the real tools: keeps each call and its time limit, then answers through
// respond. With no respond set it returns a default ProcessResult, which the helper takes as
// success.
class FakeTools final : public HelperToolRunner {
 public:
  ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments,
                    const std::optional<PeerCredentials>& caller,
                    std::chrono::milliseconds timeLimit) override {
    // Of the caller's credentials just the uid is kept, and no caller at all means the tool runs
    // as root.
    ToolCall call{tool, arguments, caller ? std::optional<uid_t>(caller->uid) : std::nullopt};
    calls.push_back(call);
    limits.push_back(timeLimit);
    return respond ? respond(call) : ProcessResult{};
  }
  std::vector<ToolCall> calls;
  std::vector<std::chrono::milliseconds> limits;
  std::function<ProcessResult(const ToolCall&)> respond;
};

// A block device node in /dev (the helper takes devices there only), owned
// by `owner`; removed when the object goes. Loop's major number, a minor no
// loop device uses: nothing ever opens it.
class TestDevice {
 public:
  // The process ID in the name keeps test processes that run at once apart. A failure is reported
  // with ADD_FAILURE because the fatal ASSERT macros cannot be used in a constructor.
  TestDevice(const std::string& name, uid_t owner)
      : path_("/dev/kelvane-test-" + std::to_string(::getpid()) + "-" + name) {
    if (::mknod(path_.c_str(), S_IFBLK | 0600, makedev(7, 1000 + counter_++)) != 0 ||
        ::chown(path_.c_str(), owner, owner) != 0) {
      ADD_FAILURE() << "cannot make " << path_ << ": " << std::strerror(errno);
    }
  }
  ~TestDevice() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  // Shared by all devices so that their minor numbers differ: 1000 for the first, 1001 for the
  // next.
  static inline int counter_ = 0;
  std::string path_;
};

class DiskImageMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, but TearDown still runs; mounted_ is empty then, so it does
    // nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, like the helper";
    // Lets kUser pass through the temporary folder to its home, whatever mode the folder was
    // created with.
    fs::permissions(temp_.path(), fs::perms(0755));
    for (const auto& folder : {home(), volume(), temp_ / "elsewhere"}) fs::create_directory(folder);
    // The home alone goes to the caller. The other folders stay root's, and the refusal tests
    // count on that.
    ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
  }
  // Runs before temp_ is destroyed, so its folders are no longer mount points by then. Lazy
  // unmounting works even on a busy mount, and errors are ignored because a test may have
  // unmounted some itself.
  void TearDown() override {
    for (const auto& p : mounted_) ::umount2(p.c_str(), MNT_DETACH);
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path support() const { return home() / ".local/share/Kelvane"; }
  fs::path image() const { return support() / "sync/RAM-1/latest-content/snapshot.sparseimage"; }
  fs::path volume() const { return temp_ / "RAM"; }

  // A tmpfs as the helper mounts them (source "kelvane"), or with another
  // source.
  void mountTmpfs(const fs::path& at, uid_t owner, const char* source = kHelperMountSource) {
    // The uid option makes owner the owner of the mounted root folder, which is what the ownership
    // checks look at. The mode lets others read but not write.
    const std::string options = "size=4m,mode=0755,uid=" + std::to_string(owner);
    // A failed ASSERT leaves this function but not the test that called it, so mounted_ lists
    // successful mounts only.
    ASSERT_EQ(::mount(source, at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << std::strerror(errno);
    mounted_.push_back(at);
  }

  // Each call builds a new object, so nothing carries over between calls except the shared tools_.
  // The support folder is the test's own, whichever uid is asked for.
  DiskImageMethods methods() {
    return DiskImageMethods(tools_, [this](uid_t) { return support(); });
  }

  testing::TempDir temp_;
  std::shared_ptr<FakeTools> tools_ = std::make_shared<FakeTools>();
  std::vector<fs::path> mounted_;
};

TEST_F(DiskImageMethodsTest, SnapshotsAreWrittenAsTheCallerThenUnmountedAndDetached) {
  mountTmpfs(volume(), kUser);
  // The create call expected from both methods below, run with the caller's identity and not
  // root's.
  const ToolCall create{DiskImageMethods::hdiutilPath,
                        {"create", "-srcfolder", volume(), "-format", "UDSP", "-ov", image()},
                        kUser};

  // A periodic snapshot leaves the volume mounted. The folders on the way
  // to the image are the caller's and private to it.
  EXPECT_EQ(methods().savePeriodicSnapshot({volume(), image()}, kCaller), (CodeReply{0, {}}));
  EXPECT_EQ(tools_->calls, std::vector<ToolCall>{create});
  EXPECT_TRUE(MountPointProbe::isMountPoint(volume()));
  // Climbs from the folder of the image to just below home: latest-content, RAM-1, sync, Kelvane,
  // share and .local. None of them existed before, so owner and mode show how the helper made
  // them.
  for (fs::path folder = image().parent_path(); folder != home(); folder = folder.parent_path()) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_uid, kUser) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }

  // Without this the calls of the periodic snapshot would be counted again below.
  tools_->calls.clear();
  // The request names the volume's device and the whole disk; the detach must get the disk,
  // /dev/disk5, not /dev/disk5s1.
  EXPECT_EQ(methods().saveSnapshot({volume(), "/dev/disk5s1", "/dev/disk5", image()}, kCaller),
            (CodeReply{0, {}}));
  EXPECT_EQ(tools_->calls,
            (std::vector<ToolCall>{
                create, {DiskImageMethods::hdiutilPath, {"detach", "/dev/disk5"}, kUser}}));
  EXPECT_FALSE(MountPointProbe::isMountPoint(volume()));
}

// Each case mounts the volume afresh, lets one step go wrong and checks the reply, the number of
// tool calls and what is still mounted. The reply code is 1 in all of them, even where detach
// itself exits with 16.
TEST_F(DiskImageMethodsTest, SaveSnapshotFailures) {
  // While hdiutil create runs, the volume can change under the helper.
  enum Meanwhile { nothing, unmounted, mountedInside };
  struct Case {
    const char* name;
    ProcessResult create;
    Meanwhile meanwhile;  // the last two make the helper's own unmount fail
    ProcessResult detach;
    CodeReply expected;
    bool detached;
    bool stillMounted;
  };
  const Case cases[] = {
      {"create fails: nothing else happens",
       {1, "", "disk full"},
       nothing,
       {},
       {1, "hdiutil create failed: disk full"},
       false,
       true},
      {"unmount fails: the device is still detached, the unmount's error wins",
       {},
       unmounted,
       {1, "", "not attached"},
       {1, "umount failed: Invalid argument"},
       true,
       false},
      {"another mount came inside meanwhile: it is not taken along",
       {},
       mountedInside,
       {},
       {1, "umount failed: another mount sits inside it, at " + (volume() / "inner").string()},
       true,
       true},
      {"detach fails",
       {},
       nothing,
       {16, "", "resource busy"},
       {1, "hdiutil detach failed: resource busy"},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owned by root, to match kRoot, who makes the request in this test.
    mountTmpfs(volume(), 0);
    tools_->calls.clear();
    const fs::path inner = volume() / "inner";
    // The change happens inside the create call, after the helper has accepted the volume and
    // before it unmounts it. The detach is answered first so that the change is not made a second
    // time.
    tools_->respond = [&](const ToolCall& call) {
      if (call.arguments.front() == "detach") return c.detach;
      // Once this is gone the folder is no mount point, and the helper's own unmount gets EINVAL,
      // the "Invalid argument" of the expected message.
      if (c.meanwhile == unmounted) ::umount2(volume().c_str(), MNT_DETACH);
      if (c.meanwhile == mountedInside) {
        fs::create_directory(inner);
        mountTmpfs(inner, kUser);
      }
      return c.create;
    };
    EXPECT_EQ(methods().saveSnapshot({volume(), "/dev/disk5s1", "/dev/disk5", image()}, kRoot),
              c.expected);
    // One call is the create alone, two are the create and the detach.
    EXPECT_EQ(tools_->calls.size(), c.detached ? 2u : 1u);
    EXPECT_EQ(MountPointProbe::isMountPoint(volume()), c.stillMounted);
    if (c.meanwhile == mountedInside) {
      EXPECT_TRUE(MountPointProbe::isMountPoint(inner));
    }
    ::umount2(inner.c_str(), MNT_DETACH);
    ::umount2(volume().c_str(), MNT_DETACH);
  }
}

TEST_F(DiskImageMethodsTest, SnapshotRefusals) {
  mountTmpfs(volume(), kUser);
  const fs::path rootsVolume = temp_ / "theirs";
  fs::create_directory(rootsVolume);
  mountTmpfs(rootsVolume, 0);
  // Three kinds of link are set up: one as the volume, one as a folder on the way to the image,
  // and one as the image file itself.
  fs::create_directory_symlink(volume(), temp_ / "link");
  fs::create_directories(support() / "sync");
  fs::create_directory_symlink(temp_ / "elsewhere", support() / "sync/linked");
  fs::create_directories(image().parent_path());
  fs::create_symlink("/etc/passwd", image());

  // In each case one path is at fault and the other is good or mine, so the refusal can be traced
  // to a single cause.
  const std::string good = (support() / "sync/RAM-1/other.sparseimage").string();
  const std::string mine = volume();
  struct Case {
    std::string source, dmg, because;
  };
  const Case cases[] = {
      {(temp_ / "elsewhere").string(), good, "it is not a mount point"},
      {rootsVolume, good, "the volume belongs to another user"},
      {(temp_ / "link").string(), good, "the path contains a symbolic link"},
      {"RAM", good, "the path must be absolute"},
      {mine, (temp_ / "elsewhere/x.sparseimage").string(), "snapshot images must be inside"},
      {mine, (support() / "sync/RAM-1/../../../../etc/x").string(), "the path must be absolute"},
      {mine, (support() / "sync/linked/x.sparseimage").string(),
       "the path contains a symbolic link"},
      {mine, image().string(), "the path contains a symbolic link"},
      {mine, support().string(), "snapshot images must be inside"},
  };
  // Both methods must refuse with the same reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.dmg);
    const CodeReply periodic = methods().savePeriodicSnapshot({c.source, c.dmg}, kCaller);
    const CodeReply full =
        methods().saveSnapshot({c.source, "/dev/d1s1", "/dev/d1", c.dmg}, kCaller);
    for (const auto& reply : {periodic, full}) {
      EXPECT_EQ(reply.code, 1);
      EXPECT_NE(reply.message.value_or("").find(c.because), std::string::npos)
          << reply.message.value_or("");
    }
  }
  // The refusals come before any effect: no tool has run, both volumes are still mounted and
  // nothing was written behind the link.
  EXPECT_TRUE(tools_->calls.empty());
  EXPECT_TRUE(MountPointProbe::isMountPoint(volume()));
  EXPECT_TRUE(MountPointProbe::isMountPoint(rootsVolume));
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/x.sparseimage"));
}

TEST_F(DiskImageMethodsTest, MountsTheDeviceAtThePinnedFolder) {
  const fs::path target = home() / "Volumes/RAM";  // missing: made as the caller
  const TestDevice device("volume", kUser);
  const std::string disk = device.path();
  // The first pass has to create the target; the second finds it in place.
  for (bool nobrowse : {false, true}) {
    SCOPED_TRACE(nobrowse);
    tools_->calls.clear();
    struct stat seen {};
    tools_->respond = [&](const ToolCall& call) {
      // The unmount that comes first just succeeds; the swap below is for the mount.
      if (call.arguments.front() != "mount") return ProcessResult{};
      // Swapping the folder for a link now changes nothing: the tool gets
      // the folder that was checked.
      fs::rename(target, home() / "moved");
      fs::create_directory_symlink("/etc", target);
      // The mount point is the last argument but one, before the device. At this moment target
      // leads to /etc, so a tool given the plain path would see that folder instead.
      const std::string& point = call.arguments[call.arguments.size() - 2];
      ::stat(point.c_str(), &seen);
      // Puts the real folder back under its name, so the checks below and the next pass find it.
      fs::remove(target);
      fs::rename(home() / "moved", target);
      return ProcessResult{};
    };
    EXPECT_EQ(methods().mountDiskImage({disk, target, nobrowse}, kCaller), (CodeReply{0, {}}));
    ASSERT_EQ(tools_->calls.size(), 2u);
    for (const auto limit : tools_->limits) {  // what is left of the call's limit
      // Each tool gets what remains of one limit for the whole call, so the value may be a little
      // under the full one but never over it.
      EXPECT_LE(limit, ToolLimits().mount);
      EXPECT_GT(limit, ToolLimits().mount - std::chrono::seconds(5));
    }
    tools_->limits.clear();
    // The device is first unmounted as the caller; the mount that follows runs as root.
    EXPECT_EQ(tools_->calls[0],
              (ToolCall{DiskImageMethods::diskutilPath, {"unmount", disk}, kUser}));
    std::vector<std::string> mount = {"mount", "-mountPoint", "<pinned>", disk};
    if (nobrowse) mount.insert(mount.begin() + 1, "nobrowse");
    std::vector<std::string> actual = tools_->calls[1].arguments;
    // The number of the descriptor is not known beforehand, so the path is checked by its start
    // and then replaced with a marker before the arguments are compared.
    EXPECT_TRUE(
        actual[actual.size() - 2].starts_with("/proc/" + std::to_string(getpid()) + "/fd/"));
    actual[actual.size() - 2] = "<pinned>";
    EXPECT_EQ(actual, mount);
    EXPECT_EQ(tools_->calls[1].as, std::nullopt);
    struct stat folder {};
    ASSERT_EQ(::stat(target.c_str(), &folder), 0);
    // A rename keeps the inode, so equal numbers mean the tool reached the checked folder while
    // its name led elsewhere.
    EXPECT_EQ(seen.st_ino, folder.st_ino);
    EXPECT_EQ(folder.st_uid, kUser);
  }

  // Both tools fail here, but the reply tells of the mount alone: a failed unmount beforehand is
  // not an error.
  tools_->respond = [](const ToolCall& call) {
    return call.arguments.front() == "mount" ? ProcessResult{1, "", "no such volume"}
                                             : ProcessResult{1, "", "ignored"};
  };
  EXPECT_EQ(methods().mountDiskImage({disk, target, false}, kCaller),
            (CodeReply{1, "diskutil mount failed: no such volume"}));
}

// Each call has one thing wrong with its device or its folder, and must be refused before a tool
// runs or a folder is made.
TEST_F(DiskImageMethodsTest, MountRefusals) {
  fs::create_directory_symlink(home(), temp_ / "link");
  const TestDevice mine("mine", kUser), roots("roots", 0);
  const fs::path pseudo = temp_ / "mqueue";  // a pseudo file system the caller owns
  fs::create_directory(pseudo);
  ASSERT_EQ(::mount("none", pseudo.c_str(), "mqueue", 0, nullptr), 0) << std::strerror(errno);
  mounted_.push_back(pseudo);
  // Gives the root of the file system to the caller, so that the ownership check passes and the
  // kind of file system decides.
  ASSERT_EQ(::chown(pseudo.c_str(), kUser, kUser), 0);
  const fs::path ramDisk = home() / "RAM";
  fs::create_directory(ramDisk);
  // Mounted with the helper's own source name, which is how it is recognized as a RAM disk
  // already.
  mountTmpfs(ramDisk, kUser);
  const std::string folder = (home() / "Volumes/RAM").string();
  const std::string d = mine.path();
  struct Case {
    protocol::MountDiskImageCall call;
    std::string because;
    std::int64_t code = 1;
  };
  // The folder elsewhere/new fails with "Permission denied" although the test runs as root,
  // because it is made with the caller's identity. /proc/1 is the one case with code 3. The last
  // path is a slash and PATH_MAX letters, 4097 bytes, over the limit of 4095.
  const Case cases[] = {
      {{d, (temp_ / "elsewhere").string(), false}, "the folder belongs to another user"},
      {{d, (temp_ / "link/RAM").string(), false}, "the path contains a symbolic link"},
      {{"-o", folder, false}, "the volume device must be a /dev/ path"},
      {{d, "RAM", false}, "the path must be absolute"},
      {{d, (temp_ / "elsewhere/new").string(), false},
       "Cannot create directory at " + (temp_ / "elsewhere/new").string() + ": Permission denied."},
      {{roots.path(), folder, false},
       "the volume device " + roots.path() + " belongs to another user"},
      {{"/dev/null", folder, false}, "the volume device /dev/null is not a block device"},
      {{"/dev/kelvane-none", folder, false}, "the volume device /dev/kelvane-none does not exist"},
      {{"/dev/../etc/shadow", folder, false}, "without \".\" or \"..\" components"},
      {{"/dev/stdin", folder, false}, "the volume device /dev/stdin is a symbolic link"},
      {{d, pseudo.string(), false}, "the folder is on a system file system"},
      {{d, ramDisk.string(), false}, "it is already a RAM disk"},
      {{d, "/proc/1", false}, "This location is a system folder", 3},
      {{d, "/" + std::string(PATH_MAX, 'a'), false}, "the path is longer than 4095 bytes"},
  };
  for (const auto& c : cases) {
    // Cuts the path so that the very long one does not flood a failure message.
    SCOPED_TRACE(c.call.volumeDevice + " at " + c.call.mountPath.substr(0, 80));
    const CodeReply reply = methods().mountDiskImage(c.call, kCaller);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_NE(reply.message.value_or("").find(c.because), std::string::npos)
        << reply.message.value_or("");
  }
  EXPECT_TRUE(tools_->calls.empty());
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/new"));
  // The target was missing all along; a refused device must not leave it behind.
  EXPECT_FALSE(fs::exists(folder));
}

// The sentinels are tried in order: one that opens means access, EACCES or EPERM means none, and
// other errors lead on to the next. If none decides, the reply is false with a message, which a
// plain refusal does not have.
TEST(FullDiskAccessProbe, TheFirstSentinelThatDecidesWins) {
  struct Case {
    std::vector<int> errors;  // what opening each sentinel gives
    protocol::ProbeReply expected;
  };
  const Case cases[] = {
      {{0, EACCES}, {true, {}}},
      {{ENOENT, EACCES}, {false, {}}},
      {{ENOENT, EPERM}, {false, {}}},
      {{EIO, 0}, {true, {}}},  // an unexpected error moves on
      {{ENOENT, ENOENT}, {false, "Full Disk Access probe could not reach any sentinel path."}},
      {{EIO, ENOENT}, {false, "Full Disk Access probe could not reach any sentinel path."}},
  };
  const std::vector<std::string> sentinels = {"/first", "/second"};
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    // Stands in for opening a file, with 0 for success or an errno value. The count of paths tried
    // so far picks the answer, so {ENOENT, EPERM} gives ENOENT for /first and EPERM for /second.
    const auto reply = probeFullDiskAccess(sentinels, [&](const std::string& path) {
      tried.push_back(path);
      return c.errors[tried.size() - 1];
    });
    EXPECT_EQ(reply, c.expected) << c.errors[0] << " " << c.errors[1];
  }
  // The real sentinels are macOS paths; on Linux neither exists.
  testing::TempDir temp;
  testing::writeTextFile(temp / "readable", "x");
  // Without a callback the probe opens real files: the first path is missing, so the readable
  // second one decides.
  EXPECT_EQ(probeFullDiskAccess({"/nonexistent/one", (temp / "readable").string()}),
            (protocol::ProbeReply{true, {}}));
  EXPECT_EQ(probeFullDiskAccess(fullDiskAccessSentinels()).message,
            "Full Disk Access probe could not reach any sentinel path.");
}

TEST(LiveHelperToolRunner, RunsAsTheCallerOrRootAndReportsLaunchFailures) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  LiveHelperToolRunner tools;
  const std::chrono::seconds limit(10);
  // id ends its output with a newline and the expected text has none, so the runner must strip it.
  EXPECT_EQ(tools.run("/usr/bin/id", {"-u"}, kCaller, limit), (ProcessResult{0, "4242", ""}));
  EXPECT_EQ(tools.run("/usr/bin/id", {"-u"}, std::nullopt, limit), (ProcessResult{0, "0", ""}));
  // A tool that cannot be started gives a result with code -1 and the system's error text, not an
  // exception.
  EXPECT_EQ(tools.run("/usr/bin/hdiutil-nonexistent", {}, kCaller, limit),
            (ProcessResult{-1, "", "No such file or directory"}));
}

}  // namespace
}  // namespace kelvane::helper
