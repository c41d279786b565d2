/*
 * Checks the small JSON files that keep the sync state on disk, and the date format they use. Both
 * stores follow the same cycle of write, read and removal, and the exact text of the file is
 * compared as well as the value read back. Content that cannot be understood reads as absent and
 * raises no error.
 */
#include "core/sync/sync_state_files.h"

#include <gtest/gtest.h>

#include "core/system/internet_date.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;

// Parsed when the program starts. Dereferencing relies on both literals being valid, and the
// expected file texts below repeat them.
const Uuid kId = *Uuid::parse("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
const InternetDate kDate = *parseInternetDate("2025-03-01T17:04:05Z");

TEST(InternetDate, OnlyTheExactForm) {
  EXPECT_EQ(formatInternetDate(kDate), "2025-03-01T17:04:05Z");
  EXPECT_EQ(formatInternetDate(*parseInternetDate("1999-12-31T23:59:59Z")), "1999-12-31T23:59:59Z");
  // Several of these are dates that other parsers accept, such as fractional seconds or +00:00
  // instead of Z. February 30 and hour 24 have the right shape but name no real time.
  for (const char* bad :
       {"2025-03-01T17:04:05.250Z", "2025-03-01T17:04:05+00:00", "2025-03-01 17:04:05Z",
        "2025-02-30T17:04:05Z", "2025-03-01T24:00:00Z", "2025-3-01T17:04:05Z", ""}) {
    EXPECT_EQ(parseInternetDate(bad), std::nullopt) << bad;
  }
}

TEST(LatestContentStateFileStore, WritesTheSharedFormAndReadsItBack) {
  testing::TempDir temp;
  const fs::path file = temp / "sync" / "Scratch-X" / "latest-content" / "state.json";
  LatestContentStateFileStore store;
  // The name contains a slash because the file has to show it as \/, and the byte count is left
  // out, so its key must not appear at all.
  const LatestContentState state{1,           kId, "a/b", kDate, LatestContentSource::unmountSave,
                                 std::nullopt};
  store.write(state, file);  // makes the folder chain
  // Keys are in alphabetical order and there is no line feed after the last brace; a change to
  // either breaks this comparison even though the JSON would mean the same.
  EXPECT_EQ(readTextFile(file), R"({
  "lastSyncDate": "2025-03-01T17:04:05Z",
  "lastSyncSource": "unmountSave",
  "schemaVersion": 1,
  "volumeID": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
  "volumeName": "a\/b"
})");
  EXPECT_EQ(store.read(file), state);
  // Writes over the first file with the optional count set, so that value and another source make
  // the round trip too.
  LatestContentState counted = state;
  counted.lastSyncByteCount = 4096;
  counted.lastSyncSource = LatestContentSource::periodic;
  store.write(counted, file);
  EXPECT_EQ(store.read(file), counted);
  store.remove(file);
  store.remove(file);  // missing: ignored
  EXPECT_EQ(store.read(file), std::nullopt);
}

TEST(LatestContentStateFileStore, AnythingElseReadsAsAbsent) {
  testing::TempDir temp;
  const fs::path file = temp / "state.json";
  LatestContentStateFileStore store;
  // The extra text follows directly after the date's closing quote, so it has to bring its own
  // comma.
  auto withFields = [](const std::string& source, const std::string& date,
                       const std::string& extra) {
    return R"({"volumeID": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "volumeName": "S",
               "lastSyncSource": ")" +
           source + R"(", "lastSyncDate": ")" + date + "\"" + extra + "}";
  };
  // A single bad field discards the whole state: a wrong source, a date with a fraction, a missing
  // version, or a count given as text.
  const std::pair<const char*, std::string> absent[] = {
      {"unknown source", withFields("manual", "2025-03-01T17:04:05Z", R"(, "schemaVersion": 1)")},
      {"fractional seconds",
       withFields("periodic", "2025-03-01T17:04:05.250Z", R"(, "schemaVersion": 1)")},
      {"no schema version", withFields("periodic", "2025-03-01T17:04:05Z", "")},
      {"count not an integer", withFields("periodic", "2025-03-01T17:04:05Z",
                                          R"(, "schemaVersion": 1, "lastSyncByteCount": "9")")},
      {"truncated", "{\"schemaVersion\": 1, "},
      {"empty", ""},
  };
  for (const auto& [name, text] : absent) {
    writeTextFile(file, text);
    EXPECT_EQ(store.read(file), std::nullopt) << name;
    EXPECT_EQ(readTextFile(file), text);  // left untouched
  }
  // A higher schema version and an unknown key do not make the file unreadable, and the version
  // comes back as it was stored.
  writeTextFile(file, withFields("periodic", "2025-03-01T17:04:05Z",
                                 R"(, "schemaVersion": 9, "unknown": [1])"));
  ASSERT_TRUE(store.read(file));
  EXPECT_EQ(store.read(file)->schemaVersion, 9);
  EXPECT_EQ(store.read(temp / "missing.json"), std::nullopt);
}

TEST(MirrorPendingMarkerStore, LifeOfAMarker) {
  testing::TempDir temp;
  const fs::path file = temp / "container" / "mirror-pending.json";
  MirrorPendingMarkerStore store;
  EXPECT_FALSE(store.exists(file));
  store.clear(file);  // nothing there: nothing happens
  const MirrorPendingMarker pending{1,           kId, "Scratch", kDate, MirrorPendingPhase::pending,
                                    std::nullopt};
  store.write(pending, file);
  EXPECT_TRUE(store.exists(file));
  // An excerpt that is not set leaves no key behind, not even one with null.
  EXPECT_EQ(readTextFile(file).find("stderrExcerpt"), std::string::npos);
  EXPECT_EQ(store.read(file), pending);

  MirrorPendingMarker failed = pending;
  failed.phase = MirrorPendingPhase::failed;
  failed.stderrExcerpt = "ERROR : a.txt: operation not permitted";
  // Replaces the pending marker, so one file carries the marker from pending to failed.
  store.write(failed, file);
  EXPECT_EQ(readTextFile(file), R"({
  "createdAt": "2025-03-01T17:04:05Z",
  "phase": "failed",
  "schemaVersion": 1,
  "stderrExcerpt": "ERROR : a.txt: operation not permitted",
  "volumeID": "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
  "volumeName": "Scratch"
})");
  EXPECT_EQ(store.read(file), failed);
  // A damaged marker still counts as existing though its content cannot be read, and clear must be
  // able to remove it.
  writeTextFile(file, "not JSON");
  EXPECT_TRUE(store.exists(file));  // exists only looks for a file
  EXPECT_EQ(store.read(file), std::nullopt);
  store.clear(file);
  EXPECT_FALSE(store.exists(file));
}

}  // namespace
}  // namespace kelvane
