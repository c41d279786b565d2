// The save and restore workflows with the real rclone on real folders. The
// seams are the mount and unmount operations: the fakes here swap folders
// the way mounting a RAM disk over the folder would.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fcntl.h>

#include <thread>

#include "core/services/helper_error.h"
#include "core/sync/save_state.h"
#include "core/sync/sync_error.h"
#include "core/system/cancellation.h"
#include "core/volume/sync_container_layout.h"
#include "core/workflows/remount_with_restore_workflow.h"
#include "core/workflows/save_to_disk_workflow.h"
#include "platform/system_error.h"
#include "protocol/helper_protocol.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::readTextFile;
using testing::writeTextFile;

// The files below `root`, as "path=content" (folders as "path/").
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    entries.insert(e.is_directory() ? name + "/" : name + "=" + readTextFile(e.path()));
  }
  return entries;
}

void fill(const fs::path& root, const std::set<std::string>& entries) {
  fs::create_directories(root);
  for (const auto& entry : entries) {
    if (entry.ends_with('/')) {
      fs::create_directories(root / entry);
    } else {
      const auto eq = entry.find('=');
      fs::create_directories((root / entry.substr(0, eq)).parent_path());
      writeTextFile(root / entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
}

// The volume service the workflows talk to, each call a hook. Without a
// hook, setReadOnly says the backend cannot and there is no folder beneath.
struct FakeVolumes : VolumeService {
  std::function<void(const Volume&)> onMount, onUnmount;
  std::function<bool(const Volume&, bool)> onSetReadOnly;
  std::function<std::optional<CoveredFolder>(const Volume&)> onOpenCoveredFolder;

  void mount(const Volume& v) override { onMount(v); }
  void unmount(const Volume& v) override { onUnmount(v); }
  void mountRestoringSnapshot(const Volume& v) override { onMount(v); }
  bool setReadOnly(const Volume& v, bool readOnly) override {
    return onSetReadOnly && onSetReadOnly(v, readOnly);
  }
  std::optional<CoveredFolder> openCoveredFolder(const Volume& v) override {
    return onOpenCoveredFolder ? onOpenCoveredFolder(v) : std::nullopt;
  }
  bool probeFullDiskAccess() override { return true; }
  void saveSnapshotAndUnmount(const Volume&) override {}
  void savePeriodicSnapshot(const Volume&) override {}
};

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/rclone")) GTEST_SKIP() << "rclone is not installed";
  }
  // A wrapper around the real rclone; `body` runs first and may fail.
  std::string wrapper(const std::string& body) {
    const fs::path script = temp / "rclone-wrapper";
    writeTextFile(script, "#!/bin/sh\n" + body + "\nexec /usr/bin/rclone \"$@\"\n");
    fs::permissions(script, fs::perms(0755));
    return script.string();
  }
  RCloneRunner runner(const std::string& executable = "/usr/bin/rclone") {
    return RCloneRunner(
        executable, [](const std::string& p) { return fs::exists(p); }, NoopLogger());
  }
  SaveToDiskWorkflow save(const std::string& executable = "/usr/bin/rclone") {
    SaveToDiskWorkflow w{runner(executable), {}};
    w.fromOwnRAMDiskOnly = false;  // the RAM disk is a folder here
    w.mountPathReplacement.stripImmutableFlags = [this](const std::string& path) {
      stripped.push_back(path);
    };
    return w;
  }
  // Unmounting shows the folder's on-disk contents again.
  std::function<void(const Volume&)> unmount() {
    return [this](const Volume&) {
      ++unmounts;
      fs::rename(folder, temp / "ram-gone");
      fs::rename(disk, folder);
    };
  }
  // Mounting hides the folder under an empty RAM disk.
  std::function<void(const Volume&)> mount() {
    return [this](const Volume&) {
      ++mounts;
      if (fs::exists(folder)) fs::rename(folder, disk);
      fs::create_directory(folder);
    };
  }
  // What the helper hands out for the folder beneath: another path that
  // leads to it. A real folder, as the helper's mount is (rclone takes a
  // link for a file): the on-disk folder moves there, and a link stands in
  // its place.
  std::optional<CoveredFolder> coveredFolderOf(const fs::path& covered) {
    const fs::path at = temp / "covered";
    fs::remove_all(at);
    fs::rename(covered, at);
    fs::create_directory_symlink(at, covered);
    return CoveredFolder(at.string(), UniqueFd());
  }
  fs::path stateFile() const { return SyncContainerLayout::stateFilePath(volume); }
  fs::path marker() const { return SyncContainerLayout::mirrorPendingMarkerPath(volume); }
  fs::path snapshot() const { return SyncContainerLayout::snapshotDirectoryPath(volume); }

  testing::TempDir temp;
  testing::ScopedEnv xdg{"XDG_DATA_HOME", (temp / "data").string()};
  fs::path folder = temp / "Scratch";
  fs::path disk = temp / "on-disk";  // what the folder holds while mounted over
  Volume volume{Uuid::random(),
                {8, SizeUnit::MB},
                folder.string(),
                std::nullopt,
                VolumeOptions{false, true, true, false, false, false, 15, true, true},
                std::nullopt,
                VolumeBackend::tmpfs,
                false};
  std::vector<std::string> stripped;
  int unmounts = 0, mounts = 0;
  FakeVolumes volumes = [this] {
    FakeVolumes v;
    v.onMount = mount();
    v.onUnmount = unmount();
    return v;
  }();
};

const std::set<std::string> kRAM = {"a.txt=RAM a", "sub/", "sub/b.txt=RAM b", "empty/",
                                    "name with space é.txt=x"};

// The flag stripping runs chflags through the runner seam, and neither a
// tool that cannot be started (as on Linux) nor one that fails stops it.
TEST(MountPathReplacement, StripsFlagsThroughTheRunnerAndIgnoresItsFailures) {
  struct RecordingRunner : ProcessRunner {
    bool launches = true;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    ProcessResult run(const std::string& path, const std::vector<std::string>& args) override {
      calls.emplace_back(path, args);
      if (!launches) throw errnoError(ENOENT, "launch", path);
      return ProcessResult{1, "", "chflags: failed"};
    }
  };
  for (const bool launches : {true, false}) {
    RecordingRunner runner;
    runner.launches = launches;
    EXPECT_NO_THROW(MountPathReplacement::stripImmutableFlagsWith(runner, "/home/a/Folder"));
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].first, "/usr/bin/chflags");
    EXPECT_EQ(runner.calls[0].second, (std::vector<std::string>{"-R", "nouchg", "/home/a/Folder"}));
  }
}

TEST_F(WorkflowTest, SaveLeavesTheRAMDisksContentsInTheFolder) {
  fill(folder, kRAM);
  fill(disk, {"old.txt=on disk"});
  int unmountedCalls = 0;
  save().run(volume, volumes, [&] { ++unmountedCalls; });
  EXPECT_EQ(tree(folder), kRAM);
  EXPECT_EQ(tree(snapshot()), kRAM);
  EXPECT_EQ(unmountedCalls, 1);
  EXPECT_FALSE(fs::exists(marker()));
  const auto state = LatestContentStateFileStore().read(stateFile());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lastSyncSource, LatestContentSource::unmountSave);
  EXPECT_EQ(state->lastSyncByteCount, std::nullopt);
  EXPECT_EQ(state->volumeID, volume.id());
  EXPECT_TRUE(stripped.empty());
}

TEST_F(WorkflowTest, AFailingFirstCopyChangesNothing) {
  fill(folder, kRAM);
  try {
    save(wrapper("echo 'ERROR : boom' >&2; exit 3")).run(volume, volumes);
    ADD_FAILURE() << "saved";
  } catch (const SyncError& e) {
    EXPECT_TRUE(e.description().starts_with("Sync failed: exit code 3: ERROR : boom; "))
        << e.description();
  }
  EXPECT_EQ(unmounts, 0);
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WorkflowTest, AFailingUnmountLeavesAPendingMarker) {
  fill(folder, kRAM);
  volumes.onUnmount = [](const Volume&) { throw std::runtime_error("busy"); };
  EXPECT_THROW(save().run(volume, volumes), std::runtime_error);
  EXPECT_EQ(MirrorPendingMarkerStore().read(marker())->phase, MirrorPendingPhase::pending);
  EXPECT_TRUE(fs::exists(stateFile()));
  EXPECT_EQ(tree(snapshot()), kRAM);
}

TEST_F(WorkflowTest, ACopyBackThatFailsTwiceIsAPartialSave) {
  fill(folder, kRAM);
  fill(disk, {"old.txt=on disk"});
  // Copies out of the snapshot fail, each with its own message.
  const std::string count = (temp / "attempts").string();
  const std::string rclone = wrapper("case \"$2\" in *latest-content*) echo x >> " + count +
                                     "; echo \"attempt $(wc -l < " + count +
                                     "): operation not permitted\" >&2; exit 1;; esac");
  try {
    save(rclone).run(volume, volumes);
    ADD_FAILURE() << "saved";
  } catch (const SyncError& e) {
    ASSERT_TRUE(std::holds_alternative<SyncError::PartialSave>(e.errorCase()));
    EXPECT_EQ(e.attachment()->body, "attempt 2: operation not permitted\n");
  }
  EXPECT_EQ(stripped, std::vector<std::string>{folder.string()});
  const auto failed = MirrorPendingMarkerStore().read(marker());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->phase, MirrorPendingPhase::failed);
  EXPECT_EQ(failed->stderrExcerpt, "attempt 2: operation not permitted\n");
  EXPECT_EQ(tree(folder), std::set<std::string>{"old.txt=on disk"});  // the previous contents
  EXPECT_EQ(tree(snapshot()), kRAM);                                  // the data is safe
}

TEST_F(WorkflowTest, StrippingFlagsLetsTheRetrySucceed) {
  fill(folder, kRAM);
  fill(disk, {});
  const fs::path blocked = temp / "immutable";
  writeTextFile(blocked, "");
  SaveToDiskWorkflow workflow =
      save(wrapper("case \"$2\" in *latest-content*) [ -e " + blocked.string() +
                   " ] && { echo 'x: Operation not permitted' >&2; exit 1; };; esac"));
  workflow.mountPathReplacement.stripImmutableFlags = [&](const std::string&) {
    fs::remove(blocked);
  };
  bool retried = false;
  workflow.mountPathReplacement.onRetry = [&] { retried = true; };
  workflow.run(volume, volumes);
  EXPECT_TRUE(retried);
  EXPECT_EQ(tree(folder), kRAM);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WorkflowTest, UnrecognisedFailuresAreNotRetried) {
  fill(folder, kRAM);
  fill(disk, {});
  EXPECT_THROW(save(wrapper("case \"$2\" in *latest-content*) echo 'quota exceeded' >&2; exit 1;; "
                            "esac"))
                   .run(volume, volumes),
               SyncError);
  EXPECT_TRUE(stripped.empty());
}

TEST(StderrExcerpt, CutAt2048BytesAndNeverThroughACharacter) {
  EXPECT_EQ(stderrExcerpt(std::string(5000, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(stderrExcerpt(std::string(2047, 'a') + "\u00e9tail"), std::nullopt);
  EXPECT_EQ(stderrExcerpt(std::string(2046, 'a') + "\u00e9tail"),
            std::string(2046, 'a') + "\u00e9");
  EXPECT_EQ(stderrExcerpt(""), "");
}

TEST_F(WorkflowTest, RestoreFollowsTheFolderWithoutAMarker) {
  fill(folder, {"a=folder a", "b=folder b"});
  fill(snapshot(), {"b=old b", "c=stale"});
  bool restoreStarted = false;
  RemountWithRestoreWorkflow{runner(), false}.run(volume, volumes, [&] { restoreStarted = true; });
  const std::set<std::string> expected = {"a=folder a", "b=folder b"};
  EXPECT_EQ(tree(snapshot()), expected);
  EXPECT_EQ(tree(folder), expected);  // the new RAM disk
  EXPECT_TRUE(restoreStarted);
}

// What is mounted at the path once the RAM disk was asked for must be a
// RAM disk the helper made for this user: a folder (or another's mount)
// there gets nothing of the snapshot.
TEST_F(WorkflowTest, TheRestoreCopiesIntoNothingButTheUsersOwnRAMDisk) {
  fill(folder, {"a=folder a"});
  EXPECT_THROW(RemountWithRestoreWorkflow{runner()}.run(volume, volumes), SyncError);
  EXPECT_EQ(tree(folder), (std::set<std::string>{}));  // the RAM disk stand-in, left empty
}

// And a save or a sync copies from nothing else: what is there is taken
// into no snapshot, and nothing is unmounted.
TEST_F(WorkflowTest, ASaveCopiesFromNothingButTheUsersOwnRAMDisk) {
  fill(folder, kRAM);
  fill(snapshot(), {"kept=the last save"});
  SaveToDiskWorkflow saving = save();
  saving.fromOwnRAMDiskOnly = true;
  EXPECT_THROW(saving.run(volume, volumes), SyncError);
  EXPECT_THROW(saving.saveWhileMounted(volume), SyncError);
  EXPECT_EQ(tree(snapshot()), (std::set<std::string>{"kept=the last save"}));
  EXPECT_EQ(unmounts, 0);
}

// A save while mounted leaves the RAM disk as it is, records a periodic
// save, and says the folder is behind, keeping a failed save's details.
TEST_F(WorkflowTest, ASaveWhileMountedMarksTheFolderBehind) {
  for (const bool failedBefore : {false, true}) {
    SCOPED_TRACE(failedBefore ? "after a failed save" : "first save");
    for (const fs::path& p : {temp / "data", folder}) fs::remove_all(p);
    fill(folder, kRAM);
    fill(snapshot(), {"old.txt=an earlier save"});
    if (failedBefore) {
      MirrorPendingMarkerStore().write({1, volume.id(), "Scratch", internetDateNow(),
                                        MirrorPendingPhase::failed, "ERROR : disk full"},
                                       marker());
    }
    SaveToDiskWorkflow workflow = save();
    workflow.isMountPoint = [](const std::string&) { return true; };
    workflow.saveWhileMounted(volume);
    EXPECT_EQ(tree(snapshot()), kRAM);
    EXPECT_EQ(tree(folder), kRAM);
    EXPECT_EQ(unmounts, 0);
    EXPECT_EQ(LatestContentStateFileStore().read(stateFile())->lastSyncSource,
              LatestContentSource::periodic);
    const auto m = MirrorPendingMarkerStore().read(marker());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->phase, failedBefore ? MirrorPendingPhase::failed : MirrorPendingPhase::pending);
    EXPECT_EQ(m->stderrExcerpt.has_value(), failedBefore);
  }
  // With the RAM disk gone, the path leads to the folder beneath: nothing is
  // copied from it, and nothing is recorded.
  for (const fs::path& p : {temp / "data", folder}) fs::remove_all(p);
  fill(folder, {"beneath.txt=on disk"});
  fill(snapshot(), {"old.txt=an earlier save"});
  SaveToDiskWorkflow workflow = save();
  workflow.isMountPoint = [](const std::string&) { return false; };
  EXPECT_THROW(workflow.saveWhileMounted(volume), SyncError);
  EXPECT_EQ(tree(snapshot()), (std::set<std::string>{"old.txt=an earlier save"}));
  EXPECT_FALSE(fs::exists(stateFile()));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(WorkflowTest, RestoreMergesWhenTheSnapshotIsNewer) {
  fill(folder, {"a=old a", "d=only on disk"});
  fill(snapshot(), {"a=new a", "c=only in snapshot"});
  MirrorPendingMarkerStore().write(
      {1, volume.id(), "Scratch", internetDateNow(), MirrorPendingPhase::failed, std::nullopt},
      marker());
  RemountWithRestoreWorkflow{runner(), false}.run(volume, volumes);
  const std::set<std::string> expected = {"a=new a", "c=only in snapshot", "d=only on disk"};
  EXPECT_EQ(tree(snapshot()), expected);
  EXPECT_EQ(tree(folder), expected);
  EXPECT_TRUE(fs::exists(marker()));  // only a save removes it
}

TEST_F(WorkflowTest, RestoreWithoutAFolder) {
  fill(snapshot(), {"stale=x"});
  bool restoreStarted = false;
  RemountWithRestoreWorkflow{runner(), false}.run(volume, volumes, [&] { restoreStarted = true; });
  EXPECT_TRUE(fs::is_empty(snapshot()));
  EXPECT_EQ(mounts, 1);
  EXPECT_FALSE(restoreStarted);

  // With a marker the snapshot is the only copy and is restored.
  fs::remove_all(folder);
  fill(snapshot(), {"latest=keep"});
  MirrorPendingMarkerStore().write(
      {1, volume.id(), "Scratch", internetDateNow(), MirrorPendingPhase::pending, std::nullopt},
      marker());
  RemountWithRestoreWorkflow{runner(), false}.run(volume, volumes);
  EXPECT_EQ(tree(folder), std::set<std::string>{"latest=keep"});
}

TEST_F(WorkflowTest, RestoreStopsBeforeMountingWhenItCannotPrepare) {
  fill(folder, {"a=x"});
  fs::create_directories(snapshot().parent_path());
  writeTextFile(snapshot(), "a file in the way");
  EXPECT_ANY_THROW((RemountWithRestoreWorkflow{runner(), false}.run(volume, volumes)));
  fs::remove(snapshot());
  RCloneRunner missing(
      std::nullopt, [](const std::string&) { return true; }, NoopLogger());
  EXPECT_THROW((RemountWithRestoreWorkflow{missing, false}.run(volume, volumes)), SyncError);
  EXPECT_EQ(mounts, 0);
}

// Until the copy into the RAM disk has succeeded, the restore record says
// that the RAM disk is not complete; finishRestore() completes it.
TEST_F(WorkflowTest, RestoreRecordBracketsTheCopyIntoTheRAMDisk) {
  const fs::path record = SyncContainerLayout::restoreRecordPath(volume);
  const RemountWithRestoreWorkflow workflow{runner(), false};
  bool recordedAtMount = false;
  volumes.onMount = [&](const Volume& v) {
    recordedAtMount = fs::exists(record);
    mount()(v);
  };

  fill(folder, {"a=folder a", "b=folder b"});
  workflow.run(volume, volumes);
  EXPECT_TRUE(recordedAtMount);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(workflow.restoreIncomplete(volume));

  // A restore copy that fails leaves the record.
  fs::remove_all(folder);
  fs::rename(disk, folder);
  const RemountWithRestoreWorkflow failing{
      runner(wrapper("case \"$3\" in */Scratch/) exit 1;; esac")), false};
  EXPECT_THROW(failing.run(volume, volumes), SyncError);
  EXPECT_TRUE(workflow.restoreIncomplete(volume));

  // Finishing it replaces a cut-off copy, keeps what was written since, and
  // clears the record.
  fill(folder, {"a=fol", "new=written since"});
  workflow.finishRestore(volume);
  EXPECT_EQ(tree(folder), (std::set<std::string>{"a=folder a", "b=folder b", "new=written since"}));
  EXPECT_FALSE(workflow.restoreIncomplete(volume));

  // A record that cannot be written stops the run before the mount.
  fs::remove_all(folder);
  fs::rename(disk, folder);
  fs::create_directories(record / "in the way");
  mounts = 0;
  EXPECT_THROW(workflow.run(volume, volumes), SystemError);
  EXPECT_EQ(mounts, 0);
}

// The marker tells the next mount that the folder is behind, and the
// generation record what the snapshot holds: a save that cannot write them
// does not unmount. The state file only dates the save for others; the
// generation record dates it when the state file cannot.
TEST_F(WorkflowTest, SaveDoesNotUnmountWhenItCannotRecord) {
  const struct {
    fs::path blocked;
    bool unmounts;
  } kCases[] = {{marker(), false},
                {SyncContainerLayout::generationRecordPath(volume), false},
                {stateFile(), true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.blocked.filename().string());
    fs::remove_all(temp / "data");
    fs::remove_all(disk);
    fs::remove_all(temp / "ram-gone");
    fs::create_directories(disk);
    fill(folder, kRAM);
    fs::create_directories(c.blocked / "in the way");
    unmounts = 0;
    if (c.unmounts) {
      save().run(volume, volumes);
      EXPECT_EQ(unmounts, 1);
      EXPECT_EQ(SaveState(volume).lastSave()->lastSyncSource, LatestContentSource::unmountSave);
      EXPECT_EQ(tree(snapshot()), kRAM);
    } else {
      EXPECT_THROW(save().run(volume, volumes), SystemError);
      EXPECT_EQ(unmounts, 0);
    }
    EXPECT_EQ(tree(folder), kRAM);
  }
}

// With the RAM disk frozen and the folder beneath in reach, the folder is
// brought up to date before the unmount: whatever is written into it once
// the RAM disk is gone stays. When the folder beneath cannot be had, the
// copy after the unmount does the job; when its copy fails, the save is
// partial, as a failed copy after the unmount makes it.
TEST_F(WorkflowTest, TheFolderBeneathIsUpdatedBeforeTheUnmount) {
  enum class Beneath { reached, refused, none, copyFails };
  struct Case {
    const char* name;
    Beneath beneath;
    bool writeAfterUnmountKept;
  };
  const Case cases[] = {
      {"reached", Beneath::reached, true},
      {"refused by the helper", Beneath::refused, false},
      {"backend without it", Beneath::none, false},
      {"its copy fails", Beneath::copyFails, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {temp / "data", disk, folder, temp / "ram-gone"}) fs::remove_all(p);
    fill(folder, kRAM);
    fill(disk, {"old.txt=on disk"});
    std::vector<std::string> events;
    const std::string count = (temp / "attempts").string();
    fs::remove(count);
    SaveToDiskWorkflow workflow =
        save(c.beneath == Beneath::copyFails
                 ? wrapper("case \"$3\" in */covered/) echo x >> " + count +
                           "; echo 'ERROR : operation not permitted' >&2; exit 1;; esac")
                 : "/usr/bin/rclone");
    volumes.onSetReadOnly = [&](const Volume&, bool readOnly) {
      events.push_back(readOnly ? "freeze" : "thaw");
      return true;
    };
    volumes.onOpenCoveredFolder = [&](const Volume&) {
      events.push_back("beneath");
      if (c.beneath == Beneath::refused) throw std::runtime_error("refused");
      if (c.beneath == Beneath::none) return std::optional<CoveredFolder>();
      return coveredFolderOf(disk);
    };
    volumes.onUnmount = [&](const Volume& v) {
      events.push_back(fs::exists(marker()) ? "unmount, marker" : "unmount");
      if (c.beneath == Beneath::reached) {
        EXPECT_EQ(tree(disk), kRAM);
      }
      unmount()(v);
    };
    bool partial = false;
    try {
      workflow.run(volume, volumes, [&] { writeTextFile(folder / "written at once.txt", "kept"); });
    } catch (const SyncError& e) {
      partial = std::holds_alternative<SyncError::PartialSave>(e.errorCase());
      EXPECT_TRUE(partial) << e.description();
    }
    EXPECT_EQ(partial, c.beneath == Beneath::copyFails);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "freeze", "beneath",
                          c.beneath == Beneath::reached ? "unmount" : "unmount, marker"}));
    EXPECT_EQ(tree(snapshot()), kRAM);
    std::set<std::string> inFolder = partial ? std::set<std::string>{"old.txt=on disk"} : kRAM;
    if (c.writeAfterUnmountKept) inFolder.insert("written at once.txt=kept");
    EXPECT_EQ(tree(folder), inFolder);
    if (partial) {
      // Tried twice beneath (the flags retry), not again after the unmount.
      EXPECT_EQ(readTextFile(count), "x\nx\n");
      EXPECT_EQ(MirrorPendingMarkerStore().read(marker())->phase, MirrorPendingPhase::failed);
    } else {
      EXPECT_FALSE(fs::exists(marker()));
    }
  }
}

// A file open for writing blocks the freeze: waited out while it is open
// only for a moment, reported when it stays open, and any other refusal is
// reported at once. Nothing is copied or unmounted unless frozen, but for
// a RAM disk busy only elsewhere (written through another of its mounts, a
// deleted file still open): saved as one that cannot be frozen is, the
// folder brought up to date once it is unmounted.
TEST_F(WorkflowTest, TheFreezeWaitsOutAFileOpenOnlyForAMoment) {
  const std::string openForWriting =
      "cannot make it read-only: " + std::string(protocol::kOpenForWriting) + ".";
  const std::string openElsewhere =
      "cannot make it read-only: " + std::string(protocol::kOpenElsewhere) + ".";
  enum class Outcome { saved, savedUnfrozen, refused };
  struct Case {
    const char* name;
    int refusals;  // how many times the freeze is refused before it succeeds
    std::string message;
    Outcome outcome;
  };
  const Case cases[] = {
      {"open for a moment", 3, openForWriting, Outcome::saved},
      {"open throughout", 1000, openForWriting, Outcome::refused},
      {"busy elsewhere for a moment", 3, openElsewhere, Outcome::saved},
      {"busy elsewhere throughout", 1000, openElsewhere, Outcome::savedUnfrozen},
      {"another refusal", 1, "not allowed", Outcome::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {temp / "data", disk, folder, temp / "ram-gone"}) fs::remove_all(p);
    fill(folder, kRAM);
    fill(disk, {"old.txt=on disk"});
    unmounts = 0;
    int attempts = 0;
    volumes.onSetReadOnly = [&](const Volume&, bool readOnly) {
      if (readOnly && attempts++ < c.refusals) {
        throw HelperError(HelperError::HelperRefused{c.message});
      }
      return true;
    };
    switch (c.outcome) {
      case Outcome::saved:
        EXPECT_NO_THROW(save().run(volume, volumes));
        EXPECT_EQ(attempts, c.refusals + 1);
        EXPECT_EQ(tree(folder), kRAM);
        break;
      case Outcome::savedUnfrozen:
        EXPECT_NO_THROW(save().run(volume, volumes));
        EXPECT_EQ(unmounts, 1);
        EXPECT_EQ(tree(snapshot()), kRAM);
        EXPECT_EQ(tree(folder), kRAM);  // copied back once unmounted
        EXPECT_FALSE(fs::exists(marker()));
        break;
      case Outcome::refused:
        EXPECT_THROW(save().run(volume, volumes), HelperError);
        EXPECT_EQ(attempts > 1, c.refusals > 1);  // retried only while open for writing
        EXPECT_EQ(unmounts, 0);
        EXPECT_TRUE(!fs::exists(snapshot()) || fs::is_empty(snapshot()));
        break;
    }
  }
}

// Stopped while copying into the folder beneath, or with the unmount failing
// after it: still mounted and writable again, and the marker says whether
// the folder caught up.
TEST_F(WorkflowTest, AStopBeneathLeavesTheRAMDiskMountedAndWritable) {
  for (const bool stopDuringCopy : {true, false}) {
    SCOPED_TRACE(stopDuringCopy ? "stopped during the copy" : "unmount failed");
    for (const fs::path& p : {temp / "data", disk, folder, temp / "ram-gone"}) fs::remove_all(p);
    fill(folder, kRAM);
    fill(disk, {"old.txt=on disk"});
    std::vector<std::string> events;
    std::stop_source stop;
    const fs::path started = temp / "started";
    fs::remove(started);
    SaveToDiskWorkflow workflow = save(
        stopDuringCopy
            ? wrapper("case \"$3\" in */covered/) touch " + started.string() + "; sleep 30;; esac")
            : "/usr/bin/rclone");
    volumes.onSetReadOnly = [&](const Volume&, bool readOnly) {
      events.push_back(readOnly ? "freeze" : "thaw");
      return true;
    };
    volumes.onOpenCoveredFolder = [&](const Volume&) { return coveredFolderOf(disk); };
    volumes.onUnmount = [](const Volume&) { throw std::runtime_error("busy"); };
    std::jthread stopper([&] {
      if (!stopDuringCopy) return;
      // Bounded, so that a copy that never starts fails the test instead of
      // hanging it.
      for (int i = 0; i < 1000 && !fs::exists(started); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stop.request_stop();
    });
    try {
      workflow.run(volume, volumes, nullptr, stop.get_token());
      ADD_FAILURE() << "unmounted";
    } catch (const CancellationError&) {
      EXPECT_TRUE(stopDuringCopy);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(stopDuringCopy);
      EXPECT_STREQ(e.what(), "busy");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"freeze", "thaw"}));
    EXPECT_EQ(fs::exists(marker()), stopDuringCopy);
    EXPECT_EQ(tree(folder), kRAM);
    EXPECT_EQ(tree(snapshot()), kRAM);
    if (!stopDuringCopy) {
      EXPECT_EQ(tree(disk), kRAM);
    }
  }
}

}  // namespace
}  // namespace kelvane
