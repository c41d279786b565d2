// The disk-image backends against a scripted process runner and property
// lists written by hand (only the keys that are read).
#include "core/services/disk_image_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/services/helper_error.h"
#include "core/services/xpc_volume_service.h"
#include "core/volume/sync_container_layout.h"
#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

using Args = std::vector<std::string>;

// Expects exactly the given calls, in order, and answers each.
struct ScriptedRunner : ProcessRunner {
  // One expected call and its canned answer. A set launchError makes run throw instead of
  // returning result, which stands for a program that could not be started at all, unlike one that
  // ran and exited non-zero.
  struct Step {
    std::string path;
    // The wildcard is for arguments a test cannot know beforehand, such as the name of the restore
    // folder.
    Args args;  // "<any>" matches any one argument
    ProcessResult result;
    std::optional<int> launchError = std::nullopt;
  };
  std::deque<Step> script;
  std::vector<std::pair<std::string, Args>> calls;

  ProcessResult run(const std::string& path, const Args& args) override {
    // Recorded before any check, so even a call that is not in the script shows up in calls, where
    // the tests read counts and arguments.
    calls.emplace_back(path, args);
    // Without this guard, front() on an empty deque would be undefined behaviour. The extra call
    // fails the test but still gets a default result, so the code under test runs on to its end.
    if (script.empty()) {
      ADD_FAILURE() << "unexpected call: " << path;
      return {};
    }
    Step step = script.front();
    script.pop_front();
    EXPECT_EQ(path, step.path);
    // The size comparison comes first and the loop stops at the first mismatch, so step.args[i] is
    // never read past its end.
    bool same = args.size() == step.args.size();
    for (std::size_t i = 0; same && i < args.size(); ++i) {
      same = step.args[i] == "<any>" || step.args[i] == args[i];
    }
    EXPECT_TRUE(same) << path << " got other arguments than the script's";
    // Thrown after the checks above, so a wrong path or argument list is reported even for a step
    // that fails to launch.
    if (step.launchError) throw errnoError(*step.launchError, "launch", path);
    return step.result;
  }
};

// Mounting makes the folder, so it lives in a temporary folder of its own.
const std::string kCache = (std::filesystem::temp_directory_path() /
                            ("kelvane-disk-image-test-" + std::to_string(::getpid())) / "Cache")
                               .string();

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}

// Leaves out the mount-point key when no mount point is given, which is how these tables show a
// device that is not mounted.
std::string entity(const std::string& dev, const std::string& mountPoint = "") {
  std::string d = "<dict><key>dev-entry</key><string>" + dev + "</string>";
  if (!mountPoint.empty()) d += "<key>mount-point</key><string>" + mountPoint + "</string>";
  return d + "</dict>";
}

std::string image(const std::string& path, const std::string& entities) {
  return "<dict><key>image-path</key><string>" + path +
         "</string><key>system-entities</key><array>" + entities + "</array></dict>";
}

std::string info(const std::string& images) {
  return plist("<dict><key>images</key><array>" + images + "</array></dict>");
}

const std::string kInfo =
    info(image("/Users/me/disk.dmg", entity("/dev/disk3s1", kCache)) +
         image("ram://1048576", entity("/dev/disk6") + "<dict><key>mount-point</key><string>" +
                                    kCache + "</string></dict>" + entity("/dev/disk6s1", kCache)));

constexpr const char* H = DiskImageServiceBase::hdiutilPath;
constexpr const char* D = DiskImageServiceBase::diskutilPath;

// No name is passed, so the scripts expect the label Cache, the last component of kCache. Changing
// the folder name there changes the expected erasevolume arguments too.
Volume volume(VolumeSize size, VolumeBackend backend, bool caseSensitive = false,
              bool nobrowse = true) {
  VolumeOptions options;
  options.nobrowse = nobrowse;
  return Volume(Uuid(), size, kCache, std::nullopt, options, std::nullopt, backend, caseSensitive);
}

// The services are built from runner, so runner must be declared above them. Their mount check
// captures this and reads mounted at the moment of the call, so a test can flip the flag between
// two calls.
struct DiskImageServiceTest : ::testing::Test {
  ~DiskImageServiceTest() override {
    // The error_code overload keeps remove_all from throwing; an exception leaving a destructor
    // would end the whole test program. Tests that never made the folder pass through here as
    // well.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(kCache).parent_path(), ignored);
  }
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  bool mounted = true;
  APFSVolumeService apfs{runner, [this](const std::string&) { return mounted; }};
  HFSPlusVolumeService hfs{runner, [this](const std::string&) { return mounted; }};

  // Runs f and hands back the case of the backend error it threw, so tests can compare kind and
  // fields in one step. Exceptions of other types are not caught and fail the test through gtest.
  // When nothing is thrown, the failure is recorded and NotMounted is returned just to have a
  // value.
  template <class F>
  DiskImageBackendError::Case failureOf(F f) {
    try {
      f();
    } catch (const DiskImageBackendError& e) {
      return e.errorCase();
    }
    ADD_FAILURE() << "no backend error";
    return DiskImageBackendError::NotMounted{};
  }
};

// The container on disk50 comes before the one on disk5, so a match by prefix would wrongly give
// disk51s1. The right container holds two volumes, disk7s1 and disk7s2, and the tests expect the
// first.
const std::string kAPFSList = plist(
    "<dict><key>Containers</key><array>"
    "<dict><key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>disk50</string>"
    "</dict></array><key>Volumes</key><array><dict><key>DeviceIdentifier</key><string>disk51s1"
    "</string></dict></array></dict>"
    "<dict><key>PhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>disk5</string>"
    "</dict></array><key>Volumes</key><array><dict><key>DeviceIdentifier</key><string>disk7s1"
    "</string></dict><dict><key>DeviceIdentifier</key><string>disk7s2</string></dict></array></"
    "dict>"
    "</array></dict>");

TEST_F(DiskImageServiceTest, AnAPFSMountRunsTheToolsInOrder) {
  // The size is given to hdiutil in 512-byte sectors: 512 MB is 512 * 2048 = 1048576. Case
  // sensitivity turns the format into APFSX. The volume is unmounted before it is mounted again at
  // the wanted path, because erasevolume leaves it mounted elsewhere.
  runner->script = {
      {H, {"attach", "-nomount", "ram://1048576"}, {0, "/dev/disk5", ""}},
      {D, {"erasevolume", "APFSX", "Cache", "/dev/disk5"}, {0, "", ""}},
      {D, {"apfs", "list", "-plist"}, {0, kAPFSList, ""}},
      {D, {"unmount", "disk7s1"}, {0, "", ""}},
      {D, {"mount", "nobrowse", "-mountPoint", kCache, "disk7s1"}, {0, "", ""}},
  };
  apfs.mount(volume({512, SizeUnit::MB}, VolumeBackend::apfs, true));
  EXPECT_TRUE(runner->script.empty());
  EXPECT_TRUE(apfs.probeFullDiskAccess());
  EXPECT_EQ(runner->calls.size(), 5u);  // the probe ran nothing
}

TEST_F(DiskImageServiceTest, AnHFSMountFindsItsVolumeInTheImageTable) {
  // The entry /dev/disk51 starts with the same characters as /dev/disk5 and comes first, yet the
  // mount has to pick /dev/disk5s2. Matching on the bare prefix would unmount a device of another
  // disk.
  const std::string table =
      info(image("ram://4194304", entity("/dev/disk51") + entity("/dev/disk5s2")));
  // The attach output carries spaces and a newline that must be trimmed before the device is
  // passed on. 2 GB is 2 * 1024 * 2048 = 4194304 sectors, and with nobrowse off that word is
  // missing from the mount command.
  runner->script = {
      {H, {"attach", "-nomount", "ram://4194304"}, {0, "  /dev/disk5  \n", ""}},
      {D, {"erasevolume", "HFS+", "Cache", "/dev/disk5"}, {0, "", ""}},
      {H, {"info", "-plist"}, {0, table, ""}},
      {D, {"unmount", "/dev/disk5s2"}, {0, "", ""}},
      {D, {"mount", "-mountPoint", kCache, "/dev/disk5s2"}, {0, "", ""}},
  };
  hfs.mount(volume({2, SizeUnit::GB}, VolumeBackend::hfsplus, false, /*nobrowse=*/false));
  EXPECT_TRUE(runner->script.empty());
}

TEST_F(DiskImageServiceTest, AFailedMountDetachesTheNewRAMDiskAndReportsTheMountFailure) {
  // Once the disk is formatted, a failure in a later step has to release its memory, hence the
  // forced detach at the end. That detach fails here too, and the error expected below is still
  // the mount's own with its text "denied".
  runner->script = {
      {H, {"attach", "-nomount", "ram://2048"}, {0, "/dev/disk5", ""}},
      {D, {"erasevolume", "APFS", "Cache", "/dev/disk5"}, {0, "", ""}},
      {D, {"apfs", "list", "-plist"}, {0, kAPFSList, ""}},
      {D, {"unmount", "disk7s1"}, {0, "", ""}},
      {D, {"mount", "nobrowse", "-mountPoint", kCache, "disk7s1"}, {1, "", "denied"}},
      {H, {"detach", "/dev/disk5", "-force"}, {1, "", "detach failed too"}},
  };
  EXPECT_EQ(failureOf([&] {
              apfs.mount(volume({1, SizeUnit::MB}, VolumeBackend::apfs));
            }),
            DiskImageBackendError::Case(DiskImageBackendError::CommandFailed{
                "diskutil mount nobrowse -mountPoint " + kCache + " disk7s1", 1, "denied"}));
  EXPECT_TRUE(runner->script.empty());
}

TEST_F(DiskImageServiceTest, CreationFailures) {
  using E = DiskImageBackendError;
  // Exit code 0 is not enough: the output must name a /dev/disk node. Without one there is no
  // device to format or detach, so the script ends after the attach.
  runner->script = {{H, {"attach", "-nomount", "ram://2048"}, {0, "", ""}}};
  EXPECT_EQ(failureOf([&] {
              apfs.mount(volume({1, SizeUnit::MB}, VolumeBackend::apfs));
            }),
            E::Case(E::UnexpectedOutput{"hdiutil attach", "no /dev/disk node in: "}));
  // The error text quotes the output as it came, with its leading space and newline, although a
  // good device name is trimmed.
  runner->script = {{H, {"attach", "-nomount", "ram://2048"}, {0, " oops\n", ""}}};
  EXPECT_EQ(failureOf([&] {
              apfs.mount(volume({1, SizeUnit::MB}, VolumeBackend::apfs));
            }),
            E::Case(E::UnexpectedOutput{"hdiutil attach", "no /dev/disk node in:  oops\n"}));
  // Formatting fails: its own error, and nothing is detached.
  runner->script = {{H, {"attach", "-nomount", "ram://2048"}, {0, "/dev/disk5", ""}},
                    {D, {"erasevolume", "HFSX", "Cache", "/dev/disk5"}, {1, "", "no"}}};
  // A case-sensitive HFS+ volume is formatted as HFSX. The command in the error uses the bare tool
  // name and not the full path that was run.
  EXPECT_EQ(failureOf([&] {
              hfs.mount(volume({1, SizeUnit::MB}, VolumeBackend::hfsplus, true));
            }),
            E::Case(E::CommandFailed{"diskutil erasevolume HFSX Cache /dev/disk5", 1, "no"}));
  EXPECT_TRUE(runner->script.empty());

  EXPECT_EQ(DiskImageServiceBase::sectorsOf({2, SizeUnit::GB}), 4194304);
  // INT64_MAX / 2048 + 1 is 2^52, and 2^52 MB times 2048 sectors is 2^63, one more than an int64
  // can hold. It is the smallest size in MB that must be refused.
  EXPECT_THROW(DiskImageServiceBase::sectorsOf({INT64_MAX / 2048 + 1, SizeUnit::MB}),
               VolumeSizeError);
}

TEST_F(DiskImageServiceTest, LookupsInTheImageTable) {
  using E = DiskImageBackendError;
  // Three answers for three lookups: each of them runs hdiutil info again and keeps nothing from
  // the one before.
  for (int i = 0; i < 3; ++i) runner->script.push_back({H, {"info", "-plist"}, {0, kInfo, ""}});
  EXPECT_EQ(apfs.wholeDeviceForMountPath(kCache), "/dev/disk6");
  EXPECT_EQ(apfs.volumeDeviceForMountPath(kCache), "/dev/disk6s1");
  // The device is given here without its /dev/ prefix, while the table lists /dev/disk6s1; the two
  // forms must still match.
  EXPECT_EQ(apfs.mountPointForVolumeDevice("disk6s1"), kCache);

  // Something is mounted at kCache, but it comes from a disk image file. Lookups must not take it
  // for a RAM disk, since an unmount would then detach an image that belongs to the user.
  const std::string onlyFiles = info(image("/x.dmg", entity("/dev/disk3s1", kCache)));
  for (int i = 0; i < 2; ++i) runner->script.push_back({H, {"info", "-plist"}, {0, onlyFiles, ""}});
  EXPECT_EQ(failureOf([&] { apfs.volumeDeviceForMountPath(kCache); }),
            E::Case(E::DeviceResolutionFailed{kCache, "no attached ram:// image is mounted here"}));
  EXPECT_EQ(failureOf([&] { apfs.mountPointForVolumeDevice("disk6s1"); }),
            E::Case(E::DeviceResolutionFailed{"disk6s1",
                                              "no mount point found for volume device disk6s1"}));

  // A property list without the images key and text that is no property list give the same error.
  // A non-zero exit is told apart from both and keeps its code and its error text.
  runner->script = {{H, {"info", "-plist"}, {0, plist("<dict><key>x</key><true/></dict>"), ""}},
                    {H, {"info", "-plist"}, {0, "not a plist", ""}},
                    {H, {"info", "-plist"}, {5, "", "boom"}}};
  const E::Case missing = E::UnexpectedOutput{"hdiutil info", "missing images"};
  EXPECT_EQ(failureOf([&] { hfs.attachedRAMDiskEntities(); }), missing);
  EXPECT_EQ(failureOf([&] { hfs.attachedRAMDiskEntities(); }), missing);
  EXPECT_EQ(failureOf([&] { hfs.attachedRAMDiskEntities(); }),
            E::Case(E::CommandFailed{"hdiutil info -plist", 5, "boom"}));
}

TEST(DiskImage, WholeDisk) {
  // The slice suffix is cut only from names that start with /dev/disk; the bare disk6s1 comes back
  // unchanged. The word disk itself contains an s, so cutting at the first s would be wrong.
  for (const auto& [device, whole] : {std::pair{"/dev/disk12s3", "/dev/disk12"},
                                      {"/dev/disk6", "/dev/disk6"},
                                      {"disk6s1", "disk6s1"},
                                      {"/dev/disk6s1", "/dev/disk6"}}) {
    EXPECT_EQ(DiskImageServiceBase::wholeDisk(device), whole) << device;
  }
}

TEST_F(DiskImageServiceTest, Unmount) {
  using E = DiskImageBackendError;
  const Volume v = volume({1, SizeUnit::GB}, VolumeBackend::apfs);
  // The check for a mounted volume comes before any lookup, which makes unmounting twice harmless:
  // no tool runs and no error is thrown.
  mounted = false;
  apfs.unmount(v);
  EXPECT_TRUE(runner->calls.empty());  // not mounted: nothing runs
  mounted = true;

  struct Case {
    const char* name;
    std::deque<ScriptedRunner::Step> tail;  // after hdiutil info
    // Empty when unmount is expected to return normally.
    std::optional<E::Case> error;
  };
  // A busy volume is recognised by the error text in either letter case, not by the exit code: 1
  // and 16 both appear here with a busy text, and 1 also with others. The busy error names the
  // whole disk even when the unmount by path was what failed. Other unmount failures are not
  // reported, as the detach that follows decides the outcome.
  const Case cases[] = {
      {"both succeed",
       {{D, {"unmount", kCache}, {0, "", ""}}, {H, {"detach", "/dev/disk6"}, {0, "", ""}}},
       std::nullopt},
      {"busy unmount stops before the detach",
       {{D, {"unmount", kCache}, {1, "", "Unmount failed: RESOURCE BUSY"}}},
       E::ResourceBusy{"/dev/disk6", "Unmount failed: RESOURCE BUSY"}},
      {"another unmount failure is left to the detach",
       {{D, {"unmount", kCache}, {1, "", "odd"}}, {H, {"detach", "/dev/disk6"}, {0, "", ""}}},
       std::nullopt},
      {"busy detach",
       {{D, {"unmount", kCache}, {0, "", ""}},
        {H, {"detach", "/dev/disk6"}, {16, "", "hdiutil: couldn't eject: Resource busy"}}},
       E::ResourceBusy{"/dev/disk6", "hdiutil: couldn't eject: Resource busy"}},
      {"failed detach",
       {{D, {"unmount", kCache}, {0, "", ""}},
        {H, {"detach", "/dev/disk6"}, {1, "", "no such device"}}},
       E::CommandFailed{"hdiutil detach /dev/disk6", 1, "no such device"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is looked up first, while the volume is still mounted, because the table ties a
    // path to a device only through its mount point.
    runner->script = {{H, {"info", "-plist"}, {0, kInfo, ""}}};
    runner->script.insert(runner->script.end(), c.tail.begin(), c.tail.end());
    if (c.error) {
      EXPECT_EQ(failureOf([&] { apfs.unmount(v); }), *c.error);
    } else {
      apfs.unmount(v);
    }
    // Steps left over would mean that unmount stopped too early, for example that it skipped the
    // detach after an odd unmount failure.
    EXPECT_TRUE(runner->script.empty());
  }
}

TEST_F(DiskImageServiceTest, APFSResolution) {
  using E = DiskImageBackendError;
  // The container for disk5 exists but holds no volume. This must give an error, not an empty
  // device name that would end up in a diskutil command.
  const std::string emptyVolumes = plist(
      "<dict><key>Containers</key><array><dict><key>PhysicalStores</key><array><dict>"
      "<key>DeviceIdentifier</key><string>disk5</string></dict></array><key>Volumes</key><array/>"
      "</dict></array></dict>");
  // The answers are used up in this order by the four lookups below: a match, an empty container,
  // a list without Containers, and a disk that is not listed. The second and the last give the
  // same message apart from the device.
  runner->script = {{D, {"apfs", "list", "-plist"}, {0, kAPFSList, ""}},
                    {D, {"apfs", "list", "-plist"}, {0, emptyVolumes, ""}},
                    {D, {"apfs", "list", "-plist"}, {0, plist("<dict/>"), ""}},
                    {D, {"apfs", "list", "-plist"}, {0, kAPFSList, ""}}};
  // The argument has the /dev/ prefix, the list does not, and the result is returned without it.
  EXPECT_EQ(apfs.resolveVolumeDevice("/dev/disk5"), "disk7s1");
  EXPECT_EQ(
      failureOf([&] { apfs.resolveVolumeDevice("/dev/disk5"); }),
      E::Case(E::UnexpectedOutput{"diskutil apfs list", "no APFS volume found on /dev/disk5"}));
  EXPECT_EQ(failureOf([&] { apfs.resolveVolumeDevice("/dev/disk5"); }),
            E::Case(E::UnexpectedOutput{"diskutil apfs list", "missing Containers"}));
  EXPECT_EQ(
      failureOf([&] { apfs.resolveVolumeDevice("/dev/disk9"); }),
      E::Case(E::UnexpectedOutput{"diskutil apfs list", "no APFS volume found on /dev/disk9"}));
}

TEST_F(DiskImageServiceTest, HFSResolution) {
  // The table holds just /dev/disk51, so a lookup by prefix would find a volume for /dev/disk5
  // where there is none.
  runner->script = {
      {H, {"info", "-plist"}, {0, info(image("ram://8", entity("/dev/disk51"))), ""}}};
  // failureOf would give back the case alone. The catch here takes the HFS+ error type, since its
  // description and its tag key are what is checked.
  try {
    hfs.resolveVolumeDevice("/dev/disk5");
    ADD_FAILURE() << "resolved";
  } catch (const HFSPlusBackendError& e) {
    EXPECT_EQ(e.description(),
              "hdiutil info returned unexpected output: no HFS+ volume found on /dev/disk5");
    // The tag key names the backend, while the value names the error case; the APFS error uses
    // apfs_backend_code for its key.
    EXPECT_EQ(e.tags(), (DiagnosticMap{{"hfsplus_backend_code", std::string("unexpectedOutput")}}));
  }
}

TEST(DiskImageBackendErrors, TextsTagsAndEquality) {
  using E = DiskImageBackendError;
  const APFSBackendError busy(E::ResourceBusy{"/dev/disk6", "files open"});
  EXPECT_EQ(busy.description(), "RAM disk /dev/disk6 is busy: files open");
  EXPECT_EQ(busy.tags(), (DiagnosticMap{{"apfs_backend_code", std::string("resourceBusy")}}));
  EXPECT_EQ(busy.attachment(), std::nullopt);
  EXPECT_EQ(APFSBackendError(E::CommandFailed{"hdiutil attach", -1, "x"}).description(),
            "hdiutil attach failed (exit -1): x");
  // The error text counts in the comparison, so two failures of one command with the same exit
  // code still differ.
  EXPECT_NE(APFSBackendError(E::CommandFailed{"c", 1, "a"}),
            APFSBackendError(E::CommandFailed{"c", 1, "b"}));
  EXPECT_EQ(HFSPlusBackendError(E::NotMounted{"/m"}).description(),
            "No RAM disk is mounted at /m.");
  EXPECT_EQ(HFSPlusBackendError(E::DeviceResolutionFailed{"/m", "why"}).description(),
            "Could not resolve the RAM disk device for /m: why");
}

// The helper: records each call and its time limit, answers as told.
struct FakeHelper : XPCTransport {
  std::vector<std::pair<protocol::HelperCall, double>> calls;
  // Code 0 without a message means success, so tests that set no reply of their own see a willing
  // helper.
  protocol::HelperReply reply = protocol::CodeReply{0, std::nullopt};
  // Set by the fixture's factory just before it hands the helper out, so perform can store the
  // limit next to the call it was requested for.
  double lastTimeout = 0;
  protocol::HelperReply perform(const protocol::HelperCall& call) override {
    calls.emplace_back(call, lastTimeout);
    return reply;
  }
};

struct SnapshotTest : ::testing::Test {
  // Both environment variables point into this folder, so it is declared first; members are
  // destroyed in reverse order, and the folder therefore outlives them.
  testing::TempDir temp;
  testing::ScopedEnv xdg{"XDG_DATA_HOME", (temp / "data").string()};
  testing::ScopedEnv tmpdir{"TMPDIR", (temp / "tmp").string()};
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
  bool mounted = true;
  APFSVolumeService apfs{runner, [this](const std::string&) { return mounted; },
                         [this](double timeout) {
                           // The service asks for a transport with a time limit. This hands back
                           // the same fake every time and notes the limit, which the tests expect
                           // to be 30 seconds for a mount and 120 for a save.
                           helper->lastTimeout = timeout;
                           return helper;
                         }};
  Volume vol = volume({512, SizeUnit::MB}, VolumeBackend::apfs);

  // The folder must exist before a restore makes its own folder in it, and restoreFolderLeft would
  // throw from is_empty if it were missing.
  void SetUp() override { std::filesystem::create_directories(temp / "tmp"); }
  ~SnapshotTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(kCache).parent_path(), ignored);
  }
  std::string snapshotImage() const { return SyncContainerLayout::snapshotImagePath(vol); }
  // The presence of this file is what turns mountRestoringSnapshot from a plain mount into a
  // restore. Its content does not matter, because the attach is answered by the script.
  void makeImage() const {
    std::filesystem::create_directories(std::filesystem::path(snapshotImage()).parent_path());
    testing::writeTextFile(snapshotImage(), "sparse image");
  }
  // Attach, format and find the new RAM disk's volume, and where it sits.
  void scriptNewRAMDisk() {
    // The formatted volume is already mounted at /Volumes/Cache. The restore reads that path from
    // this table and copies the files there before the volume moves to its final place.
    const std::string table = info(
        image("ram://1048576", entity("/dev/disk7") + entity("/dev/disk7s1", "/Volumes/Cache")));
    // Replaces whatever the script still held, so call this first and append the steps of the test
    // afterwards.
    runner->script = {
        {H, {"attach", "-nomount", "ram://1048576"}, {0, "/dev/disk7", ""}},
        {D, {"erasevolume", "APFS", "Cache", "/dev/disk7"}, {0, "", ""}},
        {D, {"apfs", "list", "-plist"}, {0, kAPFSList7, ""}},
        {H, {"info", "-plist"}, {0, table, ""}},
    };
  }
  // TMPDIR points at this folder for the whole test, so anything found in it was left behind by
  // the service.
  bool restoreFolderLeft() const { return !std::filesystem::is_empty(temp / "tmp"); }

  // Its one container is stored on disk7, the device the scripted attach returns, and holds the
  // single volume disk7s1.
  static inline const std::string kAPFSList7 = plist(
      "<dict><key>Containers</key><array><dict><key>PhysicalStores</key><array><dict>"
      "<key>DeviceIdentifier</key><string>disk7</string></dict></array><key>Volumes</key><array>"
      "<dict><key>DeviceIdentifier</key><string>disk7s1</string></dict></array></dict></array>"
      "</dict>");
};

TEST_F(SnapshotTest, WithoutAnImageARestoreIsAPlainMount) {
  // The same five steps as a normal mount, with diskutil and not the helper doing the final one.
  runner->script = {
      {H, {"attach", "-nomount", "ram://1048576"}, {0, "/dev/disk7", ""}},
      {D, {"erasevolume", "APFS", "Cache", "/dev/disk7"}, {0, "", ""}},
      {D, {"apfs", "list", "-plist"}, {0, kAPFSList7, ""}},
      {D, {"unmount", "disk7s1"}, {0, "", ""}},
      {D, {"mount", "nobrowse", "-mountPoint", kCache, "disk7s1"}, {0, "", ""}},
  };
  apfs.mountRestoringSnapshot(vol);
  EXPECT_TRUE(runner->script.empty());
  EXPECT_TRUE(helper->calls.empty());
  EXPECT_FALSE(restoreFolderLeft());
}

TEST_F(SnapshotTest, ARestoreCopiesTheImageInAndTheHelperMounts) {
  makeImage();
  scriptNewRAMDisk();
  // Attaching prints one line per device. The whole disk is taken from the first one, up to the
  // tab, and that is what gets detached: /dev/disk8 and not /dev/disk8s1.
  runner->script.insert(runner->script.end(),
                        {{H,
                          {"attach", snapshotImage(), "-mountpoint", "<any>"},
                          {0, "/dev/disk8\tGUID\n/dev/disk8s1\tApple_HFS\t/tmp/x\n", ""}},
                         {"/usr/bin/ditto", {"<any>", "/Volumes/Cache"}, {0, "", ""}},
                         {H, {"detach", "/dev/disk8"}, {0, "", ""}}});
  apfs.mountRestoringSnapshot(vol);
  EXPECT_TRUE(runner->script.empty());
  ASSERT_EQ(helper->calls.size(), 1u);
  EXPECT_EQ(helper->calls[0].first,
            protocol::HelperCall(protocol::MountDiskImageCall{"/dev/disk7s1", kCache, true}));
  EXPECT_EQ(helper->calls[0].second, 30.0);
  // Four calls set up the RAM disk, so index 4 is the attach of the image, and its argument 3 is
  // the folder after -mountpoint. The script accepted any value there, so the real one is checked
  // here.
  const std::string restoreFolder = runner->calls[4].second[3];
  EXPECT_EQ(runner->calls[5].second[0], restoreFolder);  // ditto copies from where it was attached
  EXPECT_NE(restoreFolder.find("/tmp/" KELVANE_APPLICATION_IDENTIFIER ".snapshot-restore."),
            std::string::npos)
      << restoreFolder;
}

TEST_F(SnapshotTest, RestoreFailuresCleanUp) {
  using E = DiskImageBackendError;
  makeImage();
  // Each failure below has to end with this step, or the half-restored RAM disk would stay
  // attached and keep its memory.
  const ScriptedRunner::Step forceDetach{H, {"detach", "/dev/disk7", "-force"}, {0, "", ""}};

  // ditto fails: the image is detached, then the new RAM disk, and the
  // restore folder goes.
  scriptNewRAMDisk();
  // The image's own detach fails as well, and that must neither hide the ditto error nor stop the
  // forced detach that follows.
  runner->script.insert(
      runner->script.end(),
      {{H, {"attach", snapshotImage(), "-mountpoint", "<any>"}, {0, "/dev/disk8\n", ""}},
       {"/usr/bin/ditto", {"<any>", "/Volumes/Cache"}, {1, "", "copy failed"}},
       {H, {"detach", "/dev/disk8"}, {1, "", "ignored"}},
       forceDetach});
  try {
    apfs.mountRestoringSnapshot(vol);
    ADD_FAILURE() << "restored";
  } catch (const APFSBackendError& e) {
    const auto& failed = std::get<E::CommandFailed>(e.errorCase());
    // The restore folder's name is not known to the test, so only the two ends of the command can
    // be compared.
    EXPECT_TRUE(failed.command.starts_with("ditto " + (temp / "tmp").string() + "/"));
    EXPECT_TRUE(failed.command.ends_with(" /Volumes/Cache"));
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.stderr, "copy failed");
  }
  EXPECT_TRUE(runner->script.empty());
  EXPECT_FALSE(restoreFolderLeft());

  // No /dev/disk line: nothing to detach but the new RAM disk.
  scriptNewRAMDisk();
  // The attach also exits with 1 here, yet the missing device is what gets reported. Because no
  // device was named, there is no detach of an image in the script.
  runner->script.insert(
      runner->script.end(),
      {{H, {"attach", snapshotImage(), "-mountpoint", "<any>"}, {1, "nothing here", ""}},
       forceDetach});
  try {
    apfs.mountRestoringSnapshot(vol);
    ADD_FAILURE() << "restored";
  } catch (const APFSBackendError& e) {
    EXPECT_EQ(e.errorCase(),
              E::Case(E::UnexpectedOutput{"hdiutil attach", "no /dev/disk entry in output"}));
  }
  EXPECT_TRUE(runner->script.empty());

  // The helper refuses the final mount.
  scriptNewRAMDisk();
  runner->script.insert(
      runner->script.end(),
      {{H, {"attach", snapshotImage(), "-mountpoint", "<any>"}, {0, "/dev/disk8\n", ""}},
       {"/usr/bin/ditto", {"<any>", "/Volumes/Cache"}, {0, "", ""}},
       {H, {"detach", "/dev/disk8"}, {0, "", ""}},
       forceDetach});
  // The copy has succeeded and the image is detached by the time the helper says no, so the new
  // RAM disk is all that is left to release. The error arrives as a HelperError, not wrapped in a
  // backend error.
  helper->reply = protocol::CodeReply{1, "no"};
  EXPECT_THROW(apfs.mountRestoringSnapshot(vol), HelperError);
  EXPECT_TRUE(runner->script.empty());
  EXPECT_FALSE(restoreFolderLeft());
}

TEST_F(SnapshotTest, SavesGoThroughTheHelper) {
  // Lists the volume but not its whole disk, so the /dev/disk6 expected in the save call has to be
  // derived from /dev/disk6s1.
  const std::string table = info(image("ram://1048576", entity("/dev/disk6s1", kCache)));
  const std::string snapshotFolder = SyncContainerLayout::snapshotDirectoryPath(vol);
  // Made up front, so that its survival after the failed save and its removal after the good one
  // can both be seen.
  std::filesystem::create_directories(snapshotFolder);

  runner->script = {{H, {"info", "-plist"}, {0, table, ""}}};
  helper->reply = protocol::CodeReply{1, "disk full"};
  EXPECT_THROW(apfs.saveSnapshotAndUnmount(vol), HelperError);
  EXPECT_TRUE(std::filesystem::exists(snapshotFolder));  // a failed save leaves it

  runner->script = {{H, {"info", "-plist"}, {0, table, ""}}};
  helper->reply = protocol::CodeReply{0, std::nullopt};
  apfs.saveSnapshotAndUnmount(vol);
  EXPECT_FALSE(std::filesystem::exists(snapshotFolder));
  EXPECT_TRUE(std::filesystem::is_directory(SyncContainerLayout::latestContentPath(vol)));
  EXPECT_EQ(helper->calls.back().first,
            protocol::HelperCall(
                protocol::SaveSnapshotCall{kCache, "/dev/disk6s1", "/dev/disk6", snapshotImage()}));
  EXPECT_EQ(helper->calls.back().second, 120.0);

  // The script is empty at this point, so a periodic save may run no tool: it sends the mount path
  // and the image path without looking up a device.
  apfs.savePeriodicSnapshot(vol);
  EXPECT_EQ(helper->calls.back().first,
            protocol::HelperCall(protocol::SavePeriodicSnapshotCall{kCache, snapshotImage()}));
  EXPECT_EQ(helper->calls.back().second, 120.0);

  // Not mounted: the lookup fails and the helper is not asked.
  const std::size_t asked = helper->calls.size();
  // The images key is present with an empty list. That is a valid table with nothing attached, so
  // the error is a failed lookup and not "missing images".
  runner->script = {{H, {"info", "-plist"}, {0, info(""), ""}}};
  try {
    apfs.saveSnapshotAndUnmount(vol);
    ADD_FAILURE() << "saved";
  } catch (const APFSBackendError& e) {
    EXPECT_EQ(e.description(), "Could not resolve the RAM disk device for " + kCache +
                                   ": no attached ram:// image is mounted here");
  }
  EXPECT_EQ(helper->calls.size(), asked);
}

}  // namespace
}  // namespace kelvane
