// The copy of a RAM disk into a spare generation when the RAM disk never
// holds still: the real rclone behind a wrapper that changes the source
// during every pass, on plain folders standing in for the RAM disk, the
// spare and the last save.
#include "core/workflows/snapshot_fill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/system/logger.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;

class SnapshotFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/rclone")) GTEST_SKIP() << "rclone is not installed";
    for (const fs::path& f : {ram, spare, lastSave}) fs::create_directories(f);
  }
  // rclone behind a wrapper that appends to busy.log in the source before
  // every pass, so that no pass sees a still RAM disk, and runs
  // `lastPass` (a shell command in the source) after the fifth.
  FillOutcome fill(const std::string& lastPass = "", const std::set<std::string>& torn = {}) {
    const fs::path script = temp / "rclone";
    const std::string count = (temp / "count").string();
    writeTextFile(script, "#!/bin/sh\nn=$(( $(cat " + count + " 2>/dev/null || echo 0) + 1 ))\n"
                          "echo $n > " + count + "\necho more >> " + ram.string() +
                          "/busy.log\n/usr/bin/rclone \"$@\"\nstatus=$?\n"
                          "[ $n = 5 ] && (cd " + ram.string() + " && " +
                          (lastPass.empty() ? ":" : lastPass) + ")\nexit $status\n");
    fs::permissions(script, fs::perms(0755));
    const RCloneRunner rclone(
        script.string(), [](const std::string& p) { return fs::exists(p); }, NoopLogger());
    return SnapshotFill{rclone}.run(ram, spare, lastSave, torn, SyncOptions{}, false, {});
  }
  std::map<std::string, BusyFile::Kept> busyOf(const FillOutcome& outcome) {
    std::map<std::string, BusyFile::Kept> busy;
    for (const BusyFile& b : outcome.busyFiles) busy[b.path] = b.kept;
    return busy;
  }

  testing::TempDir temp;
  fs::path ram = temp / "ram", spare = temp / "spare", lastSave = temp / "last";
};

// The busy file keeps the last save's whole copy; everything else is as it
// was, also a folder renamed during the last pass, which no pass copied.
TEST_F(SnapshotFillTest, ABusyFileKeepsTheLastSaveAndNothingElseIsLost) {
  writeTextFile(ram / "busy.log", "start\n");
  writeTextFile(lastSave / "busy.log", "saved\n");
  fs::create_directories(ram / "dir1");
  writeTextFile(ram / "dir1" / "a", "in dir1");
  writeTextFile(ram / "kept.txt", "kept");
  const FillOutcome outcome = fill("mv dir1 dir2");
  EXPECT_EQ(readTextFile(spare / "busy.log"), "saved\n");
  EXPECT_EQ(readTextFile(spare / "dir2" / "a"), "in dir1");
  EXPECT_FALSE(fs::exists(spare / "dir1"));
  EXPECT_EQ(readTextFile(spare / "kept.txt"), "kept");
  const auto busy = busyOf(outcome);
  EXPECT_EQ(busy.at("busy.log"), BusyFile::Kept::lastSave);
  EXPECT_TRUE(busy.contains("dir2/a"));
}

// Without a whole copy in the last save, the busy file is read again; a
// copy that the last save itself read while it changed is not whole.
TEST_F(SnapshotFillTest, WithoutAWholeCopyTheBusyFileIsReadAgain) {
  writeTextFile(ram / "busy.log", "start\n");
  writeTextFile(lastSave / "busy.log", "torn");
  const auto busy = busyOf(fill("", {"busy.log"}));
  EXPECT_EQ(busy.at("busy.log"), BusyFile::Kept::later);  // nothing writes after the passes
  EXPECT_EQ(readTextFile(spare / "busy.log"), readTextFile(ram / "busy.log"));
}

// A SQLite database goes with its journal; a file whose name merely ends
// the same way is a file of its own.
TEST_F(SnapshotFillTest, ADatabaseIsKeptWithItsJournalAndOnlyADatabase) {
  writeTextFile(ram / "busy.log", "start\n");
  writeTextFile(lastSave / "busy.log", "saved\n");
  const std::string header("SQLite format 3\0", 16);
  writeTextFile(ram / "db", header + "new pages");
  writeTextFile(lastSave / "db", header + "old pages");
  writeTextFile(lastSave / "db-journal", "old journal");
  writeTextFile(ram / "notes", "new notes");
  writeTextFile(lastSave / "notes", "old notes");
  writeTextFile(lastSave / "notes-journal", "old");
  // After the fifth pass the journal is busy, and a "notes-journal" too.
  fill("echo new > db-journal; echo new > notes-journal");
  EXPECT_EQ(readTextFile(spare / "db"), header + "old pages");
  EXPECT_EQ(readTextFile(spare / "db-journal"), "old journal");
  EXPECT_EQ(readTextFile(spare / "notes"), "new notes");
  EXPECT_EQ(readTextFile(spare / "notes-journal"), "old");
}

// A link in the spare where the RAM disk now has a folder is not followed:
// nothing is written outside the spare.
TEST_F(SnapshotFillTest, ALinkInTheSpareLeadsNowhere) {
  writeTextFile(ram / "busy.log", "start\n");
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", spare / "x");
  fs::create_directories(ram / "x");
  fill("echo new > x/f");
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(spare / "x"));
  EXPECT_EQ(readTextFile(spare / "x" / "f"), "new\n");
}

}  // namespace
}  // namespace kelvane
