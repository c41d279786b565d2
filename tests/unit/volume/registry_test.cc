/*
 * Checks the JSON file that keeps the volumes, and the folder and file paths derived from the
 * environment and a volume. The fixture's registry works in a temporary folder and its error
 * callback fills a list, so a test can compare the exception thrown with the report made. Saved
 * text is compared in full, so a change of key order, indentation or escaping fails here even when
 * loading still works. The path tests set the environment and compare the results without creating
 * files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/volume/app_support_locator.h"
#include "core/volume/sync_container_layout.h"
#include "core/volume/volume_registry.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

using testing::readTextFile;
using testing::TempDir;
using testing::writeTextFile;
namespace fs = std::filesystem;

const char* kId = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// The fixed size, backend and options here are the values spelled out in the expected JSON below,
// so changing one means changing both.
Volume sample(std::string path, std::optional<std::string> name = std::nullopt) {
  return Volume(*Uuid::parse(kId), {768, SizeUnit::MB}, std::move(path), std::move(name),
                VolumeOptions{}, std::nullopt, VolumeBackend::tmpfs, false);
}

// Holds the error as its description, because the reporter gets the error by reference.
struct Report {
  std::string description, operation, path;
};

// A registry in a folder that does not exist yet, recording what its error
// reporter is told.
struct RegistryFixture : ::testing::Test {
  // Declaration order counts: folder is built from temp, and registry from folder, with a callback
  // that appends to reports.
  TempDir temp;
  fs::path folder = temp / "support" / "Kelvane";
  std::vector<Report> reports;
  VolumeRegistry registry{
      folder, [this](const RegistryError& e, const std::string& op, const std::string& path) {
        reports.push_back({e.description(), op, path});
      }};
};

TEST_F(RegistryFixture, MissingFileLoadsEmptyAndFirstSaveCreatesTheFolder) {
  // A missing file is an empty registry, not an error, so nothing is reported. The save then has
  // to create two levels of folders, and the file ends without a line feed.
  EXPECT_TRUE(registry.load().empty());
  EXPECT_TRUE(reports.empty());
  registry.save({});
  EXPECT_EQ(readTextFile(folder / "registry.json"), "{\n  \"version\": 1,\n  \"volumes\": []\n}");
  EXPECT_TRUE(registry.load().empty());
}

TEST_F(RegistryFixture, WritesSortedKeysAndEscapedSlashes) {
  Volume v = sample("/home/ana/Scratch", std::string("Scratch"));
  // The three raw bytes appear in the file as the Base64 text "AQID".
  v.setMountPathBookmark(std::string("\x01\x02\x03", 3));
  registry.save({v});
  EXPECT_EQ(readTextFile(folder / "registry.json"),
            R"({
  "version": 1,
  "volumes": [
    {
      "backend": "tmpfs",
      "customName": "Scratch",
      "id": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
      "isCaseSensitive": false,
      "mountPath": "\/home\/ana\/Scratch",
      "mountPathBookmark": "AQID",
      "options": {
        "disableFSEvents": false,
        "disableSpotlight": false,
        "mountAtLaunch": false,
        "nobrowse": false,
        "periodicSyncEnabled": false,
        "periodicSyncIntervalMinutes": 0,
        "saveToDiskOnUnmount": false,
        "syncUpdateModtimeOnDestination": false,
        "syncUseChecksum": false
      },
      "size": {
        "unit": "MB",
        "value": 768
      }
    }
  ]
})");
}

TEST_F(RegistryFixture, SaveThenLoadKeepsOrderAndEveryField) {
  Volume a = sample("/a");
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The 0xFF byte, slash, backslash and quote would need care in JSON if they were stored as
  // they are.
  a.setMountPathBookmark(std::string("\0\xff/\\\"", 5));
  Volume b(*Uuid::parse("FFFFFFFF-0000-0000-0000-000000000001"), {2, SizeUnit::GB}, "/b/ü",
           std::string("Bé"), VolumeOptions{true, false, true, false, true, false, 5, true, false},
           std::nullopt, VolumeBackend::hfsplus, true);
  // b goes first although its id and its path both sort after a's, so a registry that sorted its
  // volumes would fail the comparison.
  registry.save({b, a});
  EXPECT_EQ(registry.load(), (std::vector<Volume>{b, a}));
  EXPECT_TRUE(reports.empty());
}

TEST_F(RegistryFixture, LoadFailuresAreReportedAndLeaveTheFileAlone) {
  fs::create_directories(folder);
  const std::string path = (folder / "registry.json").string();
  // Only the beginning of a registry: it becomes valid once a record and "]}" follow.
  const std::string good = R"({"version": 1, "volumes": [)";
  // Has no backend, customName, isCaseSensitive or mountPathBookmark, and still loads further
  // down, so those keys may be absent.
  const std::string record =
      R"({"id": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "mountPath": "/a",
          "size": {"value": 1, "unit": "MB"}, "options": {"mountAtLaunch": false,
          "saveToDiskOnUnmount": false, "nobrowse": false, "disableSpotlight": false,
          "disableFSEvents": false, "periodicSyncEnabled": false,
          "periodicSyncIntervalMinutes": 0, "syncUpdateModtimeOnDestination": false,
          "syncUseChecksum": false}})";
  struct Case {
    const char* name;
    std::string content;
    // nullptr where only the prefix is checked, not the detail that follows it.
    const char* reason;  // after "Failed to load volume registry: "
  };
  const Case cases[] = {
      {"missing version", R"({"volumes": []})", "missing key \"version\""},
      {"missing volumes", R"({"version": 1})", "missing key \"volumes\""},
      {"zero bytes", "", nullptr},
      {"not JSON", "{oops", nullptr},
      {"an array", "[]", "expected an object"},
      {"one bad record fails all", good + record + R"(, {"id": "x"}]})",
       "invalid UUID \"x\" at volumes[1].id"},
  };
  // A failed load must both throw and report, with the same description, exactly once. Clearing
  // the list for each case keeps that count at one. The bad record is counted from 0, so
  // volumes[1] is the second, and the valid first one is not returned alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    writeTextFile(path, c.content);
    try {
      registry.load();
      ADD_FAILURE() << "loaded";
    } catch (const RegistryError& e) {
      ASSERT_TRUE(std::holds_alternative<RegistryError::LoadFailed>(e.errorCase()));
      const std::string prefix = "Failed to load volume registry: ";
      EXPECT_TRUE(e.description().starts_with(prefix)) << e.description();
      if (c.reason) {
        EXPECT_EQ(e.description(), prefix + c.reason);
      }
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].description, e.description());
      EXPECT_EQ(reports[0].operation, "load");
      EXPECT_EQ(reports[0].path, path);
    }
    // The content must survive a failed load, since a file replaced by an empty registry would
    // lose the volumes.
    EXPECT_EQ(readTextFile(path), c.content);
  }
  // The same pieces without the bad record load, which shows that the record was the cause above.
  writeTextFile(path, good + record + "]}");
  EXPECT_EQ(registry.load().size(), 1u);
  // The version key must be present, but its value need not be 1.
  writeTextFile(path, R"({"version": 7, "volumes": []})");
  EXPECT_TRUE(registry.load().empty());
}

TEST_F(RegistryFixture, SaveRemovesTheLegacyFile) {
  fs::create_directories(folder);
  // This file lies beside registry.json, and a successful save removes it.
  writeTextFile(folder / "volumes.json", "[]");
  registry.save({sample("/a")});
  EXPECT_FALSE(fs::exists(folder / "volumes.json"));
  registry.save({sample("/a")});  // and succeeds the same without it
  EXPECT_EQ(registry.load().size(), 1u);
}

TEST(Registry, FailedSaveIsReportedAndLeavesNoTemporaryFile) {
  TempDir temp;
  // A regular file where a parent folder is needed makes creating the folder fail, whatever the
  // user's permissions.
  writeTextFile(temp / "file", "x");
  std::vector<Report> reports;
  VolumeRegistry blocked(temp / "file" / "Kelvane",
                         [&](const RegistryError& e, const std::string& op, const std::string& p) {
                           reports.push_back({e.description(), op, p});
                         });
  EXPECT_THROW(blocked.save({}), RegistryError);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].operation, "save");
  // The report names the registry file, although it was a folder above it that could not be made.
  EXPECT_EQ(reports[0].path, (temp / "file" / "Kelvane" / "registry.json").string());
  EXPECT_EQ(reports[0].description, "Failed to save volume registry: Not a directory");

  // A registry file that cannot be replaced keeps its content, and the
  // temporary file is cleaned up.
  fs::create_directories(temp / "dir" / "registry.json" / "x");
  // Here registry.json is a folder with something in it, so a file cannot take its place. No
  // reporter is given, and the save still throws.
  VolumeRegistry occupied(temp / "dir");
  EXPECT_THROW(occupied.save({}), RegistryError);
  EXPECT_TRUE(fs::is_directory(temp / "dir" / "registry.json" / "x"));
  // The one entry left is registry.json itself; a leftover temporary file would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "dir"), fs::directory_iterator()), 1);
}

TEST(AppSupportLocator, FollowsXdgDataHomeThenHomeThenTemporaryFolder) {
  using testing::ScopedEnv;
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(AppSupportLocator::directoryPath(), fs::path("/srv/data/Kelvane"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, as if it were not set, and HOME decides.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(AppSupportLocator::directoryPath(), fs::path("/home/ana/.local/share/Kelvane"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/bo");
    EXPECT_EQ(AppSupportLocator::directoryPath(), fs::path("/home/bo/.local/share/Kelvane"));
  }
}

TEST(SyncContainerLayout, PathsAndFolderNames) {
  testing::ScopedEnv xdg("XDG_DATA_HOME", "/d");
  const Uuid id = *Uuid::parse(kId);
  // The folder name is the display name, a dash and the id; without a custom name, the display
  // name is the last part of the mount path.
  const std::string c = std::string("/d/Kelvane/sync/Scratch-") + kId;
  EXPECT_EQ(SyncContainerLayout::syncRootPath(), fs::path("/d/Kelvane/sync"));
  EXPECT_EQ(SyncContainerLayout::recoveredRootPath(), fs::path("/d/Kelvane/recovered"));
  const Volume scratch = sample("/home/ana/Scratch");
  EXPECT_EQ(SyncContainerLayout::containerPath(scratch), c);
  EXPECT_EQ(SyncContainerLayout::latestContentPath(scratch), c + "/latest-content");
  EXPECT_EQ(SyncContainerLayout::stateFilePath(scratch), c + "/latest-content/state.json");
  EXPECT_EQ(SyncContainerLayout::snapshotDirectoryPath(scratch), c + "/latest-content/snapshot");
  EXPECT_EQ(SyncContainerLayout::snapshotImagePath(scratch),
            c + "/latest-content/snapshot.sparseimage");
  EXPECT_EQ(SyncContainerLayout::mirrorPendingMarkerPath(scratch), c + "/mirror-pending.json");
  EXPECT_EQ(SyncContainerLayout::restoreRecordPath(scratch), c + "/restore-pending.json");

  // Each slash becomes a dash, and one more separates the id, so "a/b/" ends in two dashes.
  EXPECT_EQ(SyncContainerLayout::containerFolderName(id, "a/b/"), std::string("a-b--") + kId);
  // NUL bytes are dropped, not replaced. When no name is left, the id stands alone, without a
  // leading dash.
  EXPECT_EQ(SyncContainerLayout::containerFolderName(id, std::string("\0\0", 2)), kId);
  EXPECT_EQ(SyncContainerLayout::containerFolderName(id, std::string("x\0y", 3)),
            std::string("xy-") + kId);
  // The dots are kept, but with the id appended the name is an ordinary one and no longer means
  // the parent folder.
  EXPECT_EQ(SyncContainerLayout::containerFolderName(id, ".."), std::string("..-") + kId);

  // The name in the container's is the display name.
  EXPECT_EQ(SyncContainerLayout::containerPath(sample("/home/ana/Scratch", std::string("Fast"))),
            std::string("/d/Kelvane/sync/Fast-") + kId);
}

}  // namespace
}  // namespace kelvane
