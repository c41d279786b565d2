/*
 * Pins the exact text that the info and list commands print, as tables and as JSON, for volumes
 * built in memory and never mounted. The renderers are handed a volume's state and capacity, as
 * values for one volume and through callbacks for a list, so no test here has to look at real
 * mounts. The expected strings are whole outputs or telling pieces of them, so column widths, row
 * order and key order are part of what is checked.
 */
#include <gtest/gtest.h>

#include "cli/info_command.h"
#include "cli/list_command.h"
#include "core/system/internet_date.h"

namespace kelvane::cli {
namespace {

constexpr std::int64_t MiB = 1048576;
// 64-bit so that products do not overflow: 2 * GiB is 2147483648, one more than a 32-bit int
// holds.
constexpr std::int64_t GiB = 1073741824;

Volume volume(std::string path, VolumeSize size, VolumeOptions options = {},
              std::optional<std::string> name = std::nullopt) {
  return Volume(*Uuid::parse("00000000-0000-0000-0000-000000000001"), size, std::move(path),
                std::move(name), options, std::nullopt, VolumeBackend::tmpfs, false);
}

// An empty state means unmounted. Rows that do not apply are left out rather than shown blank: no
// usage or free without a capacity, no sync-interval without periodic sync, no last-save without
// save-to-disk. Values start two spaces after disable-fsevents, the longest field name.
TEST(InfoTable, UnmountedHasNoCapacityRows) {
  EXPECT_EQ(renderInfoTable(volume("/home/ana/Scratch", {512, SizeUnit::MB}), {}, std::nullopt),
            "FIELD             VALUE\n"
            "url               ramdisk://Scratch\n"
            "name              Scratch\n"
            "mount-path        /home/ana/Scratch\n"
            "size              512 MB\n"
            "backend           tmpfs\n"
            "state             unmounted\n"
            "mount-at-launch   no\n"
            "save-on-unmount   no\n"
            "checksum          no\n"
            "nobrowse          no\n"
            "disable-fsevents  no\n"
            "periodic-sync     no");
}

TEST(InfoTable, MountedWithCapacityAndPeriodicSync) {
  VolumeOptions o;
  o.saveToDiskOnUnmount = true;
  o.periodicSyncEnabled = true;
  o.periodicSyncIntervalMinutes = 15;
  o.disableSpotlight = true;  // shown nowhere
  o.syncUseChecksum = true;
  // {true} sets the state's first member, mounted. The capacity is total, then free, so used is
  // 768 - 512 = 256 MB, and 256 / 768 = 33.3% is shown as 33%.
  EXPECT_EQ(renderInfoTable(volume("/r", {768, SizeUnit::MB}, o, std::string("Fast")), {true},
                            VolumeCapacity{768 * MiB, 512 * MiB}),
            "FIELD             VALUE\n"
            "url               ramdisk://Fast\n"
            "name              Fast\n"
            "mount-path        /r\n"
            "size              768 MB\n"
            "backend           tmpfs\n"
            "state             mounted\n"
            "usage             256 MB / 768 MB (33% used)\n"
            "free              512 MB\n"
            "mount-at-launch   no\n"
            "save-on-unmount   yes\n"
            "checksum          yes\n"
            "nobrowse          no\n"
            "disable-fsevents  no\n"
            "periodic-sync     yes\n"
            "sync-interval     15 min\n"
            "last-save         never\n"
            "save-pending      no");
  // Used is 100 MB: 100 / 1024 = 0.098 shows as 0.1 GB, and 100 / 2048 = 4.9% as 5%. Free is 1948
  // / 1024 = 1.902, shown as 1.9 GB. The used part is given in GB although it is less than one.
  const std::string gb = renderInfoTable(volume("/r", {2, SizeUnit::GB}), {true},
                                         VolumeCapacity{2 * GiB, 2 * GiB - 100 * MiB});
  EXPECT_NE(gb.find("usage             0.1 GB / 2.0 GB (5% used)\n"), std::string::npos) << gb;
  EXPECT_NE(gb.find("free              1.9 GB\n"), std::string::npos) << gb;
}

// A save-to-disk volume says when it was last saved, by what, and whether
// the folder is behind the snapshot; the JSON has the same as keys.
TEST(InfoTable, SaveToDiskVolumesTellTheirLastSave) {
  VolumeOptions o;
  o.saveToDiskOnUnmount = true;
  const Volume v = volume("/r", {8, SizeUnit::MB}, o);
  const InternetDate when = *parseInternetDate("2026-12-14T20:30:00Z");
  struct Case {
    VolumeState state;
    std::string lastSave, pending, json;
  };
  // The states are filled by position: mounted comes first, the date and source are those of the
  // last save, and the last flag is the pending save. The multi-line piece also pins the two-space
  // indentation of the JSON, and its final comma shows that another key follows.
  const Case cases[] = {
      {{true, false, false, false, when, LatestContentSource::periodic, true},
       "2026-12-14T20:30:00Z (periodic sync)",
       "yes (the folder is behind the snapshot)",
       R"("lastSave": {
    "date": "2026-12-14T20:30:00Z",
    "source": "periodic"
  },)"},
      {{false, false, false, false, when, LatestContentSource::unmountSave, false},
       "2026-12-14T20:30:00Z (unmount)",
       "no",
       R"("source": "unmountSave")"},
      {{}, "never", "no", R"("lastSave": null,)"},
  };
  for (const Case& c : cases) {
    const std::string table = renderInfoTable(v, c.state, std::nullopt);
    EXPECT_NE(table.find("last-save         " + c.lastSave + "\n"), std::string::npos) << table;
    // save-pending is the last row and the table ends without a newline, hence ends_with.
    EXPECT_TRUE(table.ends_with("save-pending      " + c.pending)) << table;
    const std::string json = renderInfoJSON(v, c.state, std::nullopt);
    EXPECT_NE(json.find(c.json), std::string::npos) << json;
    // Both keys must carry the value of savePending in these cases.
    for (const char* key : {R"("savePending": )", R"("folderBehindSnapshot": )"}) {
      EXPECT_NE(json.find(key + std::string(c.state.savePending ? "true" : "false")),
                std::string::npos)
          << key << json;
    }
  }
  // Without save-to-disk there is nothing to tell.
  const Volume plain = volume("/p", {8, SizeUnit::MB});
  EXPECT_EQ(renderInfoTable(plain, {}, std::nullopt).find("last-save"), std::string::npos);
  EXPECT_EQ(renderInfoJSON(plain, {}, std::nullopt).find("lastSave"), std::string::npos);
}

TEST(InfoJSON, SortedEscapedAndCapacityOnlyWhenKnown) {
  VolumeOptions o;
  o.nobrowse = true;
  o.periodicSyncIntervalMinutes = 5;
  const Volume v = volume("/home/ana/Scratch", {2, SizeUnit::GB}, o);
  // Keys come sorted and slashes are escaped. The interval is listed even with periodic sync off,
  // unlike in the table, and 2 GB gives a sizeInMB of 2 * 1024 = 2048.
  EXPECT_EQ(renderInfoJSON(v, {}, std::nullopt),
            R"({
  "backend": "tmpfs",
  "folderBehindSnapshot": false,
  "mountPath": "\/home\/ana\/Scratch",
  "mounted": false,
  "name": "Scratch",
  "options": {
    "disableFSEvents": false,
    "mountAtLaunch": false,
    "nobrowse": true,
    "periodicSyncEnabled": false,
    "periodicSyncIntervalMinutes": 5,
    "saveToDiskOnUnmount": false,
    "syncUseChecksum": false
  },
  "readOnly": false,
  "restoreIncomplete": false,
  "size": "2 GB",
  "sizeInMB": 2048,
  "url": "ramdisk:\/\/Scratch"
})");
  // 5 of 8 bytes used is 62.5%, which must round up to 63; cutting the fraction off would give 62.
  const std::string mounted = renderInfoJSON(v, {true}, VolumeCapacity{8, 3});
  EXPECT_NE(mounted.find(R"(  "capacity": {
    "freeBytes": 3,
    "percentUsed": 63,
    "totalBytes": 8,
    "usedBytes": 5
  },
  "folderBehindSnapshot": false,
  "mountPath")"),
            std::string::npos)
      << mounted;
}

TEST(VolumeList, KeepsRegistryOrderAndFiltersByMountState) {
  const std::vector<Volume> volumes = {
      volume("/v/one", {1, SizeUnit::GB}),
      volume("/v/two", {512, SizeUnit::MB}, {}, std::string("Second")),
      volume("/v/three", {3, SizeUnit::GB}),
  };
  auto onlyTwo = [](const Volume& v) { return VolumeState{v.mountPath() == "/v/two"}; };
  EXPECT_EQ(renderVolumeList(volumes, false, onlyTwo),
            "URL               SIZE    STATE    MOUNT PATH\n"
            "ramdisk://Second  512 MB  mounted  /v/two");
  EXPECT_EQ(renderVolumeList(volumes, true, onlyTwo),
            "URL               SIZE    STATE      MOUNT PATH\n"
            "ramdisk://one     1 GB    unmounted  /v/one\n"
            "ramdisk://Second  512 MB  mounted    /v/two\n"
            "ramdisk://three   3 GB    unmounted  /v/three");
  EXPECT_EQ(renderVolumeList(volumes, false, [](const Volume&) { return VolumeState{}; }),
            "URL  SIZE  STATE  MOUNT PATH");
}

// list --json: info's object for each volume shown, in registry order,
// with a capacity only for those mounted.
TEST(VolumeList, JSONHasInfosObjectForEachVolumeShown) {
  const std::vector<Volume> volumes = {
      volume("/v/one", {1, SizeUnit::GB}),
      volume("/v/two", {512, SizeUnit::MB}, {}, std::string("Second")),
  };
  auto onlyTwo = [](const Volume& v) { return VolumeState{v.mountPath() == "/v/two"}; };
  // Gives a capacity for whatever volume it is asked about, so the missing key on the unmounted
  // one below is the renderer's doing.
  auto capacity = [](const Volume&) { return std::optional(VolumeCapacity{8, 3}); };
  const auto mounted =
      nlohmann::json::parse(renderVolumeListJSON(volumes, false, onlyTwo, capacity));
  // Has to end the test on a mismatch: indexing a const JSON array past its end is undefined
  // behaviour.
  ASSERT_EQ(mounted.size(), 1u);
  // Compared as parsed values, so indentation does not matter here.
  EXPECT_EQ(mounted[0],
            nlohmann::json::parse(renderInfoJSON(volumes[1], {true}, VolumeCapacity{8, 3})));
  const auto all = nlohmann::json::parse(renderVolumeListJSON(volumes, true, onlyTwo, capacity));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["mountPath"], "/v/one");
  EXPECT_FALSE(all[0].contains("capacity"));
  // With nothing to show the output is still an array, not null or an empty string.
  EXPECT_EQ(renderVolumeListJSON(
                volumes, false, [](const Volume&) { return VolumeState{}; }, capacity),
            "[]");
}

// The states that tell the user where the newest content is.
TEST(VolumeStates, SayWhatIsIncompleteAndWhatToRun) {
  const Volume v = volume("/v/one", {1, SizeUnit::GB});
  // The flags by position, as the texts show: mounted, restore incomplete, folder behind snapshot,
  // read-only.
  const std::vector<std::pair<VolumeState, std::string>> cases = {
      {{false, false, false}, "unmounted"},
      {{true, false, false}, "mounted"},
      {{true, true, false}, "mounted, restore incomplete"},
      {{false, false, true}, "unmounted, folder behind snapshot"},
      {{true, false, false, true}, "mounted, read-only"},
  };
  for (const auto& [state, text] : cases) {
    EXPECT_EQ(stateText(state), text);
    // Lists the unmounted ones too, since those cases would have no row otherwise.
    EXPECT_NE(renderVolumeList({v}, true, [&](const Volume&) { return state; }).find(text),
              std::string::npos);
  }
  // An incomplete restore adds a row right after the state, with the command that finishes it
  // built from the volume's URL.
  const std::string table = renderInfoTable(v, {true, true, false}, std::nullopt);
  EXPECT_NE(table.find("state             mounted, restore incomplete\n"
                       "restore           the restore of one is incomplete: run 'kelvane mount "
                       "ramdisk://one' to finish it before using it\n"),
            std::string::npos)
      << table;
  EXPECT_NE(
      renderInfoJSON(v, {true, true, false}, std::nullopt).find(R"("restoreIncomplete": true)"),
      std::string::npos);
}

}  // namespace
}  // namespace kelvane::cli
