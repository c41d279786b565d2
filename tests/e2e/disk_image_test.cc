// The disk-image backends (apfs, hfsplus) end to end: the built kelvane and
// KelvaneHelper with fake hdiutil, diskutil and ditto at their real paths in
// a private mount namespace. The fakes record their argument lists, which
// are checked here, and really mount where they are asked to.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/e2e/fake_macos_tools.h"
#include "tests/e2e/helper_fixture.h"
#include "tests/e2e/kelvane_runner.h"
#include "tests/e2e/kelvane_session.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Calls = std::vector<std::string>;

struct FileFacts {
  uid_t owner;
  mode_t mode;
};
FileFacts factsOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {static_cast<uid_t>(-1), 0};
  return {info.st_uid, info.st_mode & 07777};
}

// A home whose support folder is where the helper looks for the caller's
// (the namespace's password file gives root this home), the fakes, and the
// helper in their namespace. kelvane runs as root: the fakes mount.
class DiskImageTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper and its mounts need root";
    fs::permissions(user.root(), fs::perms(0755));
    user.useDefaultDataFolder();
    fs::create_directories(user.root() / "tmp");
    user.setEnvironment({"TMPDIR=" + (user.root() / "tmp").string()});
    tools = std::make_unique<FakeMacOSTools>(
        user.root() / "fakes",
        std::vector<std::pair<std::string, fs::path>>{{"root", user.home()}});
    fs::create_directories(user.root() / "helper");
    helper = std::make_unique<RunningHelper>(user.root() / "helper", std::vector<std::string>{},
                                             RunningHelper::Start::ownSocket, "/root",
                                             tools->namespaceWrapper());
    user.useHelper(helper->socketPath());
  }
  void TearDown() override {
    if (HasFailure() && helper) std::cerr << "helper log:\n" << helper->log();
  }

  Result kelvane(const std::vector<std::string>& arguments) {
    return user.kelvaneWrapped(FakeMacOSTools::joining(helper->pid()), arguments);
  }
  // Runs a program in the helper's namespace; its standard output.
  std::string inside(const std::vector<std::string>& command) {
    return FakeMacOSTools::runJoining(helper->pid(), command);
  }
  // The file-system type mounted at `path` in the namespace; "" when none.
  std::string mountedType(const std::string& path) {
    std::string type = inside({"/usr/bin/findmnt", "-n", "-o", "FSTYPE", "--mountpoint", path});
    while (!type.empty() && type.back() == '\n') type.pop_back();
    return type;
  }
  // The calls since the last look, with the parts that vary from run to run
  // named: the helper's pinned folder, the restore folder, the fakes' state.
  Calls calls() {
    Calls result;
    for (std::string call : tools->takeCalls()) {
      call = std::regex_replace(call, std::regex("/proc/[0-9]+/fd/[0-9]+"), "<pinned>");
      call = std::regex_replace(call, std::regex((user.root() / "tmp").string() + "/[^ ]+"),
                                "<restore>");
      call =
          std::regex_replace(call, std::regex((user.root() / "fakes/state").string()), "<state>");
      result.push_back(call);
    }
    return result;
  }

  UserHome user;
  std::unique_ptr<FakeMacOSTools> tools;
  std::unique_ptr<RunningHelper> helper;
};

TEST_P(DiskImageTest, ALifeWithTheSystemTools) {
  const bool apfs = GetParam() == "apfs";
  const std::string path = user.home().string() + "/Scratch";
  // Devices as the fakes number them: each attach takes the next number
  // from 4, and so does the container APFS adds.
  const auto volumeOf = [&](int n) {
    return apfs ? "disk" + std::to_string(n + 1) + "s1" : "/dev/disk" + std::to_string(n);
  };
  const auto creation = [&](int n) {
    Calls c = {"hdiutil attach -nomount ram://131072",
               "diskutil erasevolume " + std::string(apfs ? "APFS" : "HFS+") +
                   " Scratch /dev/disk" + std::to_string(n),
               apfs ? "diskutil apfs list -plist" : "hdiutil info -plist"};
    return c;
  };

  Result created = kelvane({"create", path, "-s", "64MB", "--backend", GetParam()});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created ramdisk://Scratch mounted at " + path + " (64 MB)\n");
  Calls expected = creation(4);
  expected.push_back("diskutil unmount " + volumeOf(4));
  expected.push_back("diskutil mount nobrowse -mountPoint " + path + " " + volumeOf(4));
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(mountedType(path), "tmpfs");
  const json record = json::parse(testing::readTextFile(user.registryFile()))["volumes"][0];
  EXPECT_EQ(record["backend"], GetParam());

  Result listed = kelvane({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(path), std::string::npos) << listed.out;
  Result info = kelvane({"info", path, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  const json facts = json::parse(info.out);
  EXPECT_EQ(facts["mounted"], true) << info.out;
  EXPECT_EQ(facts["capacity"]["totalBytes"], 64 * 1048576);  // the RAM disk's own size
  EXPECT_TRUE(calls().empty());                              // listing asks no tool

  // The helper writes the snapshot image, unmounts and detaches.
  inside({"/bin/sh", "-c", "echo kept > '" + path + "/note.txt'"});
  const std::string wholeDevice = apfs ? "/dev/disk5" : "/dev/disk4";
  const fs::path image = user.dataHome() / "Kelvane/sync" /
                         ("Scratch-" + record["id"].get<std::string>()) /
                         "latest-content/snapshot.sparseimage";
  TestPrograms programs(user.root());
  const json save = {
      {"selector", "saveSnapshotWithMountPath:volumeDevice:wholeDevice:dmgPath:reply:"},
      {"arguments", {path, volumeOf(4), wholeDevice, image.string()}}};
  EXPECT_EQ(callHelper(programs, nullptr, helper->socketPath(), save.dump()),
            R"({"code":0,"message":null})");
  EXPECT_EQ(calls(),
            (Calls{"hdiutil create -srcfolder " + path + " -format UDSP -ov " + image.string(),
                   "hdiutil detach " + wholeDevice}));
  EXPECT_EQ(mountedType(path), "");
  EXPECT_EQ(factsOf(image).mode, 0600u);
  EXPECT_EQ(factsOf(image.parent_path()).mode, 0700u);

  // A mount restores the snapshot into a new RAM disk, which the helper
  // then mounts over the folder.
  Result mounted = kelvane({"mount", path});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(mounted.out, "mounted Scratch at " + path + "\n");
  const int restored = apfs ? 6 : 5;  // numbers are not reused
  expected = creation(restored);
  const int imageDisk = restored + (apfs ? 2 : 1);
  expected.insert(
      expected.end(),
      {"hdiutil info -plist", "hdiutil attach " + image.string() + " -mountpoint <restore>",
       "ditto <restore> <state>/Volumes/Scratch",
       "hdiutil detach /dev/disk" + std::to_string(imageDisk),
       "diskutil unmount " + std::string(apfs ? "/dev/" : "") + volumeOf(restored),
       "diskutil mount nobrowse -mountPoint <pinned> " + std::string(apfs ? "/dev/" : "") +
           volumeOf(restored)});
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(mountedType(path), "tmpfs");
  EXPECT_EQ(inside({"/bin/cat", path + "/note.txt"}), "kept\n");

  Result unmounted = kelvane({"unmount", path});
  ASSERT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(unmounted.out, "unmounted Scratch\n");
  EXPECT_EQ(calls(),
            (Calls{"hdiutil info -plist", "diskutil unmount " + path,
                   "hdiutil detach /dev/disk" + std::to_string(apfs ? restored + 1 : restored)}));
  EXPECT_EQ(mountedType(path), "");

  // delete unmounts the volume (restored once more) and removes the folder.
  ASSERT_EQ(kelvane({"mount", path}).status, 0);
  calls();
  Result deleted = kelvane({"delete", path, "--force"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  const Calls last = calls();
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(last.back().starts_with("hdiutil detach /dev/disk")) << last.back();
  EXPECT_EQ(mountedType(path), "");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(user.root() / "fakes/state/disks")) << "a RAM disk is still attached";
  EXPECT_EQ(json::parse(testing::readTextFile(user.registryFile()))["volumes"], json::array());
}

// sync on a disk-image volume is the helper's periodic snapshot: the image
// is written and the RAM disk stays mounted.
TEST_P(DiskImageTest, SyncWritesTheSnapshotImageAndStaysMounted) {
  const std::string path = user.home().string() + "/Scratch";
  Result created =
      kelvane({"create", path, "-s", "64MB", "--backend", GetParam(), "--save-on-unmount"});
  ASSERT_EQ(created.status, 0) << created.err;
  const json record = json::parse(testing::readTextFile(user.registryFile()))["volumes"][0];
  const fs::path image = user.dataHome() / "Kelvane/sync" /
                         ("Scratch-" + record["id"].get<std::string>()) /
                         "latest-content/snapshot.sparseimage";
  calls();
  Result synced = kelvane({"sync", path});
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out, "synced Scratch to its snapshot (still mounted)\n");
  const Calls made = calls();
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made.back(),
            "hdiutil create -srcfolder " + path + " -format UDSP -ov " + image.string());
  for (const std::string& call : made) {
    EXPECT_FALSE(call.starts_with("hdiutil detach") || call.starts_with("diskutil unmount"))
        << call;
  }
  EXPECT_EQ(mountedType(path), "tmpfs");
  EXPECT_TRUE(fs::exists(image));
  // Recorded, so that info and the timer's --due know of it.
  Result info = kelvane({"info", path, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(json::parse(info.out)["lastSave"]["source"], "periodic") << info.out;
}

// A disk image is fixed in size while it is mounted: set refuses a new
// size, and changes nothing, not even the settings given with it.
TEST_P(DiskImageTest, SetRefusesANewSizeWhileMounted) {
  const std::string path = user.home().string() + "/Scratch";
  ASSERT_EQ(kelvane({"create", path, "-s", "64MB", "--backend", GetParam()}).status, 0);
  const std::string before = testing::readTextFile(user.registryFile());
  Result set = kelvane({"set", path, "-s", "128MB", "--no-checksum"});
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err,
            "rdm: 'Scratch' is a disk image, whose size is fixed while it is mounted; "
            "unmount it first, then set its size\n");
  EXPECT_EQ(testing::readTextFile(user.registryFile()), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, DiskImageTest, ::testing::Values("apfs", "hfsplus"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kelvane::e2e
