// The save state's generations: what a stop at any step of an exchange
// leaves, and what recovery makes of it; the state file dated from the
// generation; a spare that can never write into the snapshot.
#include "core/sync/save_state.h"

#include <gtest/gtest.h>

#include "core/volume/sync_container_layout.h"
#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
namespace layout = SyncContainerLayout;
using testing::readTextFile;
using testing::writeTextFile;

const InternetDate kEarlier = *parseInternetDate("2025-03-01T17:04:05Z");
const InternetDate kLater = *parseInternetDate("2025-03-01T18:00:00Z");

class SaveStateTest : public ::testing::Test {
 protected:
  fs::path snapshot() const { return layout::snapshotDirectoryPath(volume); }
  fs::path spare() const { return layout::spareSnapshotPath(volume); }
  fs::path previous() const { return layout::exchangeSparePath(volume); }
  // A folder holding one file "which" with `content`.
  void generation(const fs::path& at, const std::string& content) {
    fs::create_directories(at);
    writeTextFile(at / "which", content);
  }
  std::string contentOf(const fs::path& at) const {
    return fs::exists(at / "which") ? readTextFile(at / "which") : "(none)";
  }
  // The spare filled with `content` and completed as a save at kLater.
  void completeSave(const std::string& content) {
    const fs::path next = state.beginGeneration();
    writeTextFile(next / "which", content);
    state.saveComplete({{}, GenerationRecord::Source::periodic, kLater, {}});
  }

  testing::TempDir temp;
  testing::ScopedEnv xdg{"XDG_DATA_HOME", (temp / "data").string()};
  Volume volume{Uuid::random(),
                {8, SizeUnit::MB},
                (temp / "Scratch").string(),
                std::nullopt,
                VolumeOptions{false, true, true, false, false, false, 15, true, true},
                std::nullopt,
                VolumeBackend::tmpfs,
                false};
  SaveState state{volume};
};

TEST_F(SaveStateTest, ASaveReplacesTheSnapshotWholeAndRecordsIt) {
  EXPECT_EQ(state.lastSave(), std::nullopt);
  completeSave("first");  // no snapshot before: the spare becomes it
  EXPECT_EQ(contentOf(snapshot()), "first");
  completeSave("second");
  EXPECT_EQ(contentOf(snapshot()), "second");
  EXPECT_EQ(contentOf(spare()), "first");  // the generation before, for the next save
  EXPECT_TRUE(state.savePending());
  ASSERT_TRUE(state.lastSave());
  EXPECT_EQ(state.lastSave()->lastSyncDate, kLater);
  EXPECT_EQ(state.lastSave()->lastSyncSource, LatestContentSource::periodic);
  ASSERT_TRUE(state.snapshotGeneration());
  EXPECT_EQ(state.snapshotGeneration()->contentAsOf, kLater);
}

// The three renames of an exchange on a file system that cannot exchange
// in one step (spare to previous... see folder_swap.h), stopped after each:
// recovery ends with the complete new generation as the snapshot.
TEST_F(SaveStateTest, RecoveryFinishesAnExchangeStoppedAtAnyRename) {
  const struct {
    const char* stoppedAfter;
    const char* snapshotHolds;  // "new", "old" or nullptr for absent
    const char* spareHolds;
    const char* previousHolds;
  } kCases[] = {
      {"nothing", "old", "new", nullptr},
      {"the snapshot moved aside", nullptr, "new", "old"},
      {"the spare moved in", "new", nullptr, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stoppedAfter);
    fs::remove_all(layout::containerPath(volume));
    for (const auto& [at, holds] : {std::pair{snapshot(), c.snapshotHolds},
                                    std::pair{spare(), c.spareHolds},
                                    std::pair{previous(), c.previousHolds}}) {
      if (holds) generation(at, holds);
    }
    // Written before the exchange began: it names the complete spare.
    const fs::path newOne = std::string(c.spareHolds ? c.spareHolds : "") == "new" ? spare()
                                                                                   : snapshot();
    GenerationRecordStore{}.write(
        volume, {*folderIdentity(newOne), GenerationRecord::Source::periodic, kLater, {}},
        layout::generationRecordPath(volume));
    state.recover();
    EXPECT_EQ(contentOf(snapshot()), "new");
    EXPECT_EQ(contentOf(spare()), "old");
    EXPECT_FALSE(fs::exists(previous()));
    ASSERT_TRUE(LatestContentStateFileStore{}.read(layout::stateFilePath(volume)));
    EXPECT_EQ(LatestContentStateFileStore{}.read(layout::stateFilePath(volume))->lastSyncDate,
              kLater);
  }
}

// A stop after the exchange, before the state file: readers already see
// the generation's date, and recovery writes it. A state file that cannot
// be written does not undo the save.
TEST_F(SaveStateTest, TheStateFileFollowsTheGeneration) {
  completeSave("first");
  LatestContentStateFileStore{}.write(
      {1, volume.id(), volume.displayName(), kEarlier, LatestContentSource::unmountSave,
       std::nullopt},
      layout::stateFilePath(volume));
  EXPECT_EQ(state.lastSave()->lastSyncDate, kLater);
  state.recover();
  EXPECT_EQ(LatestContentStateFileStore{}.read(layout::stateFilePath(volume))->lastSyncDate,
            kLater);

  fs::remove(layout::stateFilePath(volume));
  fs::create_directories(layout::stateFilePath(volume) / "in the way");
  completeSave("second");
  EXPECT_EQ(contentOf(snapshot()), "second");
  EXPECT_EQ(state.lastSave()->lastSyncDate, kLater);

  // A refresh from the folder is no save: the state file keeps its date.
  fs::remove_all(layout::stateFilePath(volume));
  state.recover();
  const fs::path next = state.beginGeneration();
  writeTextFile(next / "which", "folder");
  state.refreshComplete(kLater + std::chrono::hours(1));
  EXPECT_EQ(contentOf(snapshot()), "folder");
  EXPECT_EQ(state.lastSave()->lastSyncDate, kLater);
}

// A record that names neither folder (a spare begun anew since) changes
// nothing, and a spare that is being filled is never taken for complete.
TEST_F(SaveStateTest, AnIncompleteSpareIsNeverExchanged) {
  completeSave("first");
  completeSave("second");
  const fs::path next = state.beginGeneration();
  writeTextFile(next / "which", "torn");
  state.recover();
  EXPECT_EQ(contentOf(snapshot()), "second");
  EXPECT_EQ(contentOf(spare()), "torn");
}

// A merged generation starts as hard links to the snapshot: the next
// generation begun after it must not write into the snapshot's files.
TEST_F(SaveStateTest, NothingWrittenIntoTheSpareReachesTheSnapshot) {
  completeSave("first");
  const fs::path merged = state.beginMergedGeneration();
  EXPECT_EQ(contentOf(merged), "first");
  EXPECT_EQ(fs::hard_link_count(merged / "which"), 2u);
  writeTextFile(merged / "added", "from the folder");
  state.refreshComplete(kLater);
  EXPECT_EQ(readTextFile(snapshot() / "added"), "from the folder");

  const fs::path next = state.beginGeneration();
  EXPECT_FALSE(fs::exists(next / "which"));  // shared with the snapshot: gone
  writeTextFile(next / "which", "overwritten");
  EXPECT_EQ(contentOf(snapshot()), "first");
}

TEST_F(SaveStateTest, AFileInTheSnapshotsPlaceStopsEveryGeneration) {
  fs::create_directories(snapshot().parent_path());
  writeTextFile(snapshot(), "in the way");
  EXPECT_THROW(state.beginGeneration(), SystemError);
  EXPECT_THROW(state.beginMergedGeneration(), SystemError);
  EXPECT_EQ(readTextFile(snapshot()), "in the way");
}

}  // namespace
}  // namespace kelvane
