// unmount with save and mount with restore, end to end: the built kelvane,
// the real helper, real tmpfs mounts and the real rclone. Failures come from
// an RDM_RCLONE wrapper that fails or hangs at a chosen copy and otherwise
// runs the real rclone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/system/mount_point_probe.h"
#include "core/system/volume_capacity.h"
#include "platform/spawn.h"
#include "platform/tree_removal.h"
#include "tests/e2e/file_tree.h"
#include "tests/e2e/kelvane_session.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class SyncTest : public KelvaneSession {
 protected:
  void SetUp() override {
    KelvaneSession::SetUp();
    if (IsSkipped()) return;
    // $2 is the copy's source: the snapshot when copying back or restoring.
    control = useRCloneWrapper(R"(
echo $PPID > $c/kelvane.pid
case "$2" in *latest-content*) phase=from-snapshot ;; *) phase=to-snapshot ;; esac
if [ -e $c/fail-$phase ]; then echo 'ERROR : disk full' >&2; exit 3; fi
if [ -e $c/hang-$phase ]; then touch $c/started; exec sleep 60; fi
# A file that grows after the copy was measured, before it is made.
if [ -e $c/grow-$phase ]; then truncate -s 1G "$2/grown"; fi
case "$3" in
  */Work/)
    # What the restore made, as rclone leaves it: nobody else may read it.
    /usr/bin/rclone "$@"; rc=$?
    find "$3" -mindepth 1 ! -type l -perm /077 >> $c/open-while-copied
    exit $rc ;;
esac
exec /usr/bin/rclone "$@"
)");
  }

  void control_(const std::string& name, bool on) {
    if (on) {
      testing::writeTextFile(control / name, "");
    } else {
      fs::remove(control / name);
    }
  }
  fs::path container() const {
    return user.dataHome() / "Kelvane" / "sync" /
           ("Work-" + registry()["volumes"][0]["id"].get<std::string>());
  }
  std::optional<json> marker() const {
    const fs::path file = container() / "mirror-pending.json";
    if (!fs::exists(file)) return std::nullopt;
    return json::parse(testing::readTextFile(file));
  }
  bool mounted() const { return MountPointProbe::isMountPoint(work()); }
  std::string work() const { return home() + "/Work"; }
  void write(const std::string& name, const std::string& content) {
    testing::writeTextFile(fs::path(work()) / name, content);
    giveTo(fs::path(work()) / name, testUser.get());
  }
  // Runs kelvane on a thread, waits until the wrapper says the copy hangs,
  // sends `signal` to kelvane, and returns what kelvane did.
  Result interrupted(const std::vector<std::string>& args, int signal) {
    Result result;
    std::thread run([&] { result = user.kelvane(args); });
    for (int i = 0; i < 1000 && !fs::exists(control / "started"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fs::exists(control / "started"));
    ::kill(std::stoi(testing::readTextFile(control / "kelvane.pid")), signal);
    run.join();
    fs::remove(control / "started");
    return result;
  }

  // Dates the last save back past any interval, as if the time had passed.
  // (Both records that date it: the state file and the generation's.)
  void datePastTheInterval() {
    const fs::path stateFile = container() / "latest-content" / "state.json";
    json state = json::parse(testing::readTextFile(stateFile));
    state["lastSyncDate"] = "2000-01-01T00:00:00Z";
    testing::writeTextFile(stateFile, state.dump());
    const fs::path generationFile = container() / "latest-content" / "generation.json";
    json generation = json::parse(testing::readTextFile(generationFile));
    generation["contentAsOf"] = "2000-01-01T00:00:00Z";
    testing::writeTextFile(generationFile, generation.dump());
  }

  fs::path control;
};

TEST_P(SyncTest, SavedAndRestoredExactly) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "512M", "--save-on-unmount"}).status, 0);
  const fs::path w = work();
  fs::create_directories(w / "nested" / "deeper" / "deepest");
  fs::create_directories(w / "empty" / "also empty");
  testing::writeTextFile(w / "nested" / "deeper" / "deepest" / "leaf.txt", "leaf");
  testing::writeTextFile(w / "name with spaces.txt", "spaces");
  testing::writeTextFile(w / "Grüße – 日本.txt", "non-ASCII");
  fs::create_symlink("nested/deeper/deepest/leaf.txt", w / "link to leaf");
  fillFile(w / "big.bin", 100 * 1048576);
  fs::create_directory(w / "many");
  for (int i = 0; i < 3000; ++i) {
    testing::writeTextFile(w / "many" / ("f" + std::to_string(i)), std::to_string(i * 7919));
  }
  giveTo(w, testUser.get());
  // Modes as applications leave them; and, in root's RAM disk, a service's
  // files.
  const std::pair<const char*, mode_t> modes[] = {
      {"nested/deeper/deepest/leaf.txt", 0600},
      {"nested/deeper", 0700},
      {"name with spaces.txt", 0444},
      {"empty/also empty", 01777},
      {"empty", 0555},
  };
  for (const auto& [path, mode] : modes) ASSERT_EQ(::chmod((w / path).c_str(), mode), 0);
  if (!testUser) {
    ASSERT_EQ(::chown((w / "nested").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((w / "link to leaf").c_str(), 65534, 65534), 0);
  }
  const auto expected = tree(w);

  Result unmounted = user.kelvane({"unmount", "~/Work"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(unmounted.err, "");
  EXPECT_EQ(unmounted.out, "unmounted Work (saved to disk)\n");
  EXPECT_FALSE(mounted());
  EXPECT_EQ(differences(tree(w), expected), "");  // the folder itself now holds it
  const json state =
      json::parse(testing::readTextFile(container() / "latest-content" / "state.json"));
  EXPECT_EQ(state["lastSyncSource"], "unmountSave");
  EXPECT_EQ(state["volumeName"], "Work");
  // The copies are the owner's alone, whatever modes they keep.
  EXPECT_EQ(fs::status(container()).permissions() & fs::perms(077), fs::perms::none);
  EXPECT_FALSE(state.contains("lastSyncByteCount"));
  EXPECT_EQ(marker(), std::nullopt);

  Result remounted = user.kelvane({"mount", "ramdisk://Work"});
  EXPECT_EQ(remounted.status, 0) << remounted.err;
  EXPECT_EQ(remounted.out, "mounted Work at " + work() + " (restored from snapshot)\n");
  EXPECT_TRUE(mounted());
  EXPECT_EQ(differences(tree(w), expected), "");  // back in the RAM disk
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_EQ(testing::readTextFile(control / "open-while-copied"), "");

  // What the copies made read-only is written again by the next save.
  testing::writeTextFile(w / "name with spaces.txt", "changed");
  testing::writeTextFile(w / "empty" / "new", "new");
  giveTo(w / "empty" / "new", testUser.get());
  ::chmod((w / "name with spaces.txt").c_str(), 0444);
  const auto changed = tree(w);
  unmounted = user.kelvane({"unmount", "~/Work"});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(differences(tree(w), changed), "");
}

TEST_P(SyncTest, AFailedFirstCopyLeavesTheVolumeMounted) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("data.txt", "in RAM");
  control_("fail-to-snapshot", true);
  Result r = user.kelvane({"unmount", "~/Work"});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rdm: Sync failed: exit code 3: ERROR : disk full; rclone's output is in " +
                       container().string() + "/rclone-error.log\n");
  EXPECT_TRUE(mounted());
  EXPECT_FALSE(fs::exists(container() / "latest-content" / "state.json"));
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "data.txt"), "in RAM");
}

TEST_P(SyncTest, AnImmutableFileMakesAPartialSaveThatTheNextMountMerges) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("file.txt", "version 1");
  ASSERT_EQ(user.kelvane({"unmount", "~/Work"}).status, 0);
  const fs::path onDisk = fs::path(work()) / "file.txt";
  ASSERT_EQ(spawnAndCollect("/usr/bin/chattr", {"+i", onDisk.string()}).status, 0);
  ASSERT_EQ(user.kelvane({"mount", "~/Work"}).status, 0);
  write("file.txt", "version 2");
  write("new.txt", "new");

  Result r = user.kelvane({"unmount", "~/Work"});
  spawnAndCollect("/usr/bin/chattr", {"-i", onDisk.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unmounted Work (partial save)\n");
  // Both attempts failed, and each failure is logged.
  EXPECT_EQ(r.err,
            "[RCloneRunner] error: rclone sync failed (exit 1)\n"
            "[RCloneRunner] error: rclone sync failed (exit 1)\n"
            "rdm: Your latest changes were saved to Kelvane's internal snapshot, but copying them "
            "into your folder failed (exit code 1: file.txt: Failed to copy: open " +
                onDisk.string() + ": operation not permitted; rclone's output is in " +
                container().string() +
                "/rclone-error.log), so the folder may hold some of them beside its previous "
                "contents. Your data is safe \u2014 it will be restored automatically the next "
                "time you mount this disk.\n");
  EXPECT_FALSE(mounted());
  EXPECT_EQ(testing::readTextFile(onDisk), "version 1");
  const auto failed = marker();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["phase"], "failed");
  EXPECT_NE((*failed)["stderrExcerpt"].get<std::string>().find("operation not permitted"),
            std::string::npos)
      << *failed;

  // The folder is older than the snapshot: the snapshot's file.txt wins.
  ASSERT_EQ(user.kelvane({"mount", "~/Work"}).out,
            "mounted Work at " + work() + " (restored from snapshot)\n");
  EXPECT_EQ(testing::readTextFile(onDisk), "version 2");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "new.txt"), "new");
}

// The copy back runs beneath the frozen RAM disk, before the unmount: a
// kill there leaves the volume mounted and read-only, with the marker saying
// that the folder is behind, and mount makes it writable again.
TEST_P(SyncTest, KilledWhileCopyingBack) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("newest.txt", "only in RAM");
  control_("hang-from-snapshot", true);
  Result killed = interrupted({"unmount", "~/Work"}, SIGKILL);
  control_("hang-from-snapshot", false);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  EXPECT_TRUE(mounted());
  ASSERT_TRUE(marker());
  EXPECT_EQ((*marker())["phase"], "pending");

  Result writable = user.kelvane({"mount", "~/Work"});
  EXPECT_EQ(writable.out, "mounted Work at " + work() + " (writable again)\n") << writable.err;
  write("after.txt", "written after");
  ASSERT_EQ(user.kelvane({"unmount", "~/Work"}).status, 0);
  EXPECT_FALSE(marker());
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "newest.txt"), "only in RAM");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "after.txt"), "written after");
}

TEST_P(SyncTest, InterruptedSavesAndRestoresSayTheyWereInterrupted) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("data.txt", "in RAM");
  control_("hang-to-snapshot", true);
  Result sigint = interrupted({"unmount", "~/Work"}, SIGINT);
  EXPECT_EQ(sigint.status, 130);
  EXPECT_EQ(sigint.out, "");
  EXPECT_EQ(sigint.err, "rdm: interrupted\n");
  EXPECT_TRUE(mounted());  // the first copy never finished: nothing else happened
  EXPECT_EQ(marker(), std::nullopt);
  control_("hang-to-snapshot", false);

  // Stopped while copying back, by SIGTERM or by a closed terminal
  // (SIGHUP): never reported as saved; still mounted, and writable again.
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    control_("hang-from-snapshot", true);
    Result stopped = interrupted({"unmount", "~/Work"}, signal);
    control_("hang-from-snapshot", false);
    EXPECT_EQ(stopped.status, 128 + signal);
    EXPECT_EQ(stopped.out, "");
    EXPECT_NE(stopped.err.find("rdm: interrupted\n"), std::string::npos) << stopped.err;
    EXPECT_TRUE(mounted());
    ASSERT_TRUE(marker());
    EXPECT_EQ((*marker())["phase"], "pending");
    write("data.txt", "in RAM, still writable");
  }
  ASSERT_EQ(user.kelvane({"unmount", "~/Work"}).status, 0);
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "data.txt"), "in RAM, still writable");
}

TEST_P(SyncTest, WithoutRCloneNothingChanges) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  user.setEnvironment({});
  // /usr/bin/rclone hidden in a mount namespace of kelvane's own.
  const std::vector<std::string> withoutRClone = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount --bind /dev/null /usr/bin/rclone && exec \"$@\"",
      "sh"};
  Result r = user.kelvaneWrapped(withoutRClone, {"unmount", "~/Work"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err,
            "rdm: rclone binary not found. Install rclone (Debian: `apt install rclone`). Override "
            "with RDM_RCLONE=/path/to/rclone.\n");
  EXPECT_TRUE(mounted());
  EXPECT_FALSE(fs::exists(user.dataHome() / "Kelvane" / "sync"));
  // A volume that is not mounted says so before rclone is looked for.
  Result mountedAlready = user.kelvaneWrapped(withoutRClone, {"mount", "~/Work"});
  EXPECT_EQ(mountedAlready.status, 1);
  EXPECT_EQ(mountedAlready.err, "rdm: 'Work' is already mounted at " + work() + "\n");

  // Skipping the save, and a volume without save-to-disk, need no rclone.
  Result skipped = user.kelvaneWrapped(withoutRClone, {"unmount", "--skip-save", "~/Work"});
  EXPECT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_EQ(skipped.out, "unmounted Work\n");
  EXPECT_EQ(user.kelvaneWrapped(withoutRClone, {"mount", "--skip-restore", "~/Work"}).out,
            "mounted Work at " + work() + "\n");
  ASSERT_EQ(user.kelvane({"create", "~/Plain", "-s", "8M"}).status, 0);
  Result plain = user.kelvaneWrapped(withoutRClone, {"unmount", "~/Plain"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "unmounted Plain\n");
}

// A sync saves while the volume stays mounted and writable; after a power
// cut that tears the RAM disk away, the next mount restores what the sync
// saved, and only what was written after it is gone.
TEST_P(SyncTest, ASyncKeepsTheVolumeMountedAndSurvivesAPowerCut) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("kept.txt", "saved by the sync");
  Result synced = user.kelvane({"sync", "~/Work"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out, "synced Work to its snapshot (still mounted)\n");
  EXPECT_TRUE(mounted());
  EXPECT_EQ(testing::readTextFile(container() / "latest-content" / "snapshot" / "kept.txt"),
            "saved by the sync");
  const json state =
      json::parse(testing::readTextFile(container() / "latest-content" / "state.json"));
  EXPECT_EQ(state["lastSyncSource"], "periodic");
  ASSERT_TRUE(marker());
  EXPECT_EQ((*marker())["phase"], "pending");  // the folder beneath is behind
  Result info = user.kelvane({"info", "~/Work", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  const json facts = json::parse(info.out);
  EXPECT_EQ(facts["lastSave"]["source"], "periodic");
  EXPECT_EQ(facts["lastSave"]["date"], state["lastSyncDate"]);
  EXPECT_EQ(facts["savePending"], true);
  write("after.txt", "written after the sync");

  ASSERT_EQ(::umount2(work().c_str(), MNT_DETACH), 0);  // no save: a power cut
  ASSERT_FALSE(mounted());
  Result remounted = user.kelvane({"mount", "~/Work"});
  EXPECT_EQ(remounted.status, 0) << remounted.err;
  EXPECT_TRUE(mounted());
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "kept.txt"), "saved by the sync");
  EXPECT_FALSE(fs::exists(fs::path(work()) / "after.txt"));
}

// A folder made read-only for its owner, with a read-only file in it, at
// every step that copies or removes generations: a sync, a power cut, the
// mount that merges the folder into the newer snapshot, the next save, and
// the volume's deletion.
TEST_P(SyncTest, AReadOnlyFolderGoesThroughEveryStepExactly) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  const fs::path w = work();
  fs::create_directory(w / "ro");
  write("ro/f", "read-only");
  giveTo(w / "ro", testUser.get());
  ASSERT_EQ(::chmod((w / "ro" / "f").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((w / "ro").c_str(), 0500), 0);
  const auto expected = tree(w);
  const struct {
    const char* step;
    std::vector<std::string> args;
  } steps[] = {
      {"save", {"unmount", "~/Work"}},        {"restore", {"mount", "~/Work"}},
      {"sync", {"sync", "~/Work"}},           {"save again", {"unmount", "~/Work"}},
      {"restore again", {"mount", "~/Work"}}, {"sync again", {"sync", "~/Work"}},
  };
  for (const auto& step : steps) {
    const Result r = user.kelvane(step.args);
    EXPECT_EQ(r.status, 0) << step.step << ": " << r.err;
  }
  ASSERT_EQ(::umount2(work().c_str(), MNT_DETACH), 0);  // a power cut after the sync
  Result merged = user.kelvane({"mount", "~/Work"});    // the folder merged into the snapshot
  EXPECT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(differences(tree(w), expected), "");
  Result saved = user.kelvane({"unmount", "~/Work"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(differences(tree(w), expected), "");
  const fs::path data = container();
  Result deleted = user.kelvane({"delete", "--force", "~/Work"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_FALSE(fs::exists(w));
  EXPECT_FALSE(fs::exists(data));
}

TEST_P(SyncTest, SyncIsRefusedWhereThereIsNothingToSave) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "8M", "--save-on-unmount"}).status, 0);
  ASSERT_EQ(user.kelvane({"create", "~/Plain", "-s", "8M"}).status, 0);
  ASSERT_EQ(user.kelvane({"unmount", "~/Work"}).status, 0);
  const std::pair<const char*, std::string> cases[] = {
      {"~/Plain",
       "rdm: 'Plain' does not save to disk (save-on-unmount is off); there is nothing to sync\n"},
      {"~/Work", "rdm: 'Work' is not currently mounted\n"},
  };
  for (const auto& [ref, err] : cases) {
    Result r = user.kelvane({"sync", ref});
    EXPECT_EQ(r.status, 1) << ref;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  // The unmount's save is still the last one on record.
  EXPECT_EQ(json::parse(testing::readTextFile(container() / "latest-content" /
                                              "state.json"))["lastSyncSource"],
            "unmountSave");
}

// For a timer: --due syncs the volumes whose periodic sync is due, and
// says nothing when none is.
TEST_P(SyncTest, SyncDueSavesWhatIsDueAndIsSilentOtherwise) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount", "--periodic-sync"})
                .status,
            0);
  ASSERT_EQ(user.kelvane({"create", "~/Other", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("a.txt", "first");
  Result first = user.kelvane({"sync", "--due"});  // never saved: due
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "synced Work to its snapshot (still mounted)\n");
  Result again = user.kelvane({"sync", "--due"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out + again.err, "");

  datePastTheInterval();
  write("b.txt", "second");
  Result due = user.kelvane({"sync", "--due"});
  EXPECT_EQ(due.status, 0) << due.err;
  EXPECT_EQ(due.out, "synced Work to its snapshot (still mounted)\n");
  EXPECT_EQ(testing::readTextFile(container() / "latest-content" / "snapshot" / "b.txt"), "second");
  EXPECT_TRUE(mounted());

  // REF and --due are one or the other.
  Result neither = user.kelvane({"sync"});
  EXPECT_EQ(neither.status, 64);
  EXPECT_EQ(neither.err,
            "Error: REF is required\nUsage: kelvane sync [OPTIONS] REF\n"
            "See 'kelvane sync --help' for more information.\n");
  Result both = user.kelvane({"sync", "--due", "~/Work"});
  EXPECT_EQ(both.status, 64);
  EXPECT_EQ(both.err, "rdm: --due takes no REF\n");
}

// What a session's start and end run: every mount-at-launch volume
// mounted (restored), every mounted volume unmounted (saved), one line
// each, going on past a failure.
TEST_P(SyncTest, AtLaunchAndAllMountAndUnmountEveryVolume) {
  ASSERT_EQ(
      user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount", "--mount-at-launch"})
          .status,
      0);
  ASSERT_EQ(user.kelvane({"create", "~/Other", "-s", "8M", "--mount-at-launch"}).status, 0);
  ASSERT_EQ(user.kelvane({"create", "~/Manual", "-s", "8M"}).status, 0);
  write("a.txt", "kept");

  Result ended = user.kelvane({"unmount", "--all"});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "unmounted Work (saved to disk)\nunmounted Other\nunmounted Manual\n");
  EXPECT_FALSE(mounted());
  EXPECT_EQ(user.kelvane({"unmount", "--all"}).out, "");  // nothing left

  Result started = user.kelvane({"mount", "--at-launch"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "mounted Work at " + work() +
                             " (restored from snapshot)\nmounted Other at " + home() + "/Other\n");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "a.txt"), "kept");
  EXPECT_FALSE(MountPointProbe::isMountPoint(home() + "/Manual"));
  EXPECT_EQ(user.kelvane({"mount", "--at-launch"}).out, "");  // all mounted already

  // RAM disks a save left read-only (its kelvane stopped before it could
  // thaw them), mount-at-launch or not: made writable again, and said so.
  ASSERT_EQ(user.kelvane({"mount", "~/Manual"}).status, 0);
  for (const std::string& path : {work(), home() + "/Manual"}) {
    ASSERT_EQ(::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  }
  Result thawed = user.kelvane({"mount", "--at-launch"});
  EXPECT_EQ(thawed.status, 0) << thawed.err;
  EXPECT_EQ(thawed.out, "mounted Work at " + work() + " (writable again)\nmounted Manual at " +
                            home() + "/Manual (writable again)\n");
  for (const std::string& path : {work(), home() + "/Manual"}) {
    EXPECT_FALSE(FilesystemCapacityProbe::isReadOnly(path)) << path;
  }
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "a.txt"), "kept");
  ASSERT_EQ(user.kelvane({"unmount", "~/Manual"}).status, 0);

  // One volume that cannot be mounted does not keep the others from it.
  ASSERT_EQ(user.kelvane({"unmount", "--all"}).status, 0);
  fs::remove_all(home() + "/Other");
  testing::writeTextFile(home() + "/Other", "a file now");
  Result partly = user.kelvane({"mount", "--at-launch"});
  EXPECT_EQ(partly.status, 1);
  EXPECT_EQ(partly.out, "mounted Work at " + work() + " (restored from snapshot)\n");
  EXPECT_NE(partly.err.find("Other"), std::string::npos) << partly.err;
  EXPECT_TRUE(mounted());

  Result both = user.kelvane({"mount", "--at-launch", "~/Work"});
  EXPECT_EQ(both.status, 64);
  EXPECT_EQ(both.err, "rdm: --at-launch takes no REF\n");
}

// A session's end stopped by a signal stops there: the volume being saved
// stays mounted, the ones after it are not touched, and the status is the
// signal's.
TEST_P(SyncTest, UnmountAllStopsAtASignal) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount"}).status, 0);
  ASSERT_EQ(user.kelvane({"create", "~/Next", "-s", "16M", "--save-on-unmount"}).status, 0);
  write("data.txt", "in RAM");
  control_("hang-to-snapshot", true);
  Result stopped = interrupted({"unmount", "--all"}, SIGTERM);
  control_("hang-to-snapshot", false);
  EXPECT_EQ(stopped.status, 128 + SIGTERM);
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(stopped.err, "rdm: interrupted\n");
  EXPECT_TRUE(mounted());
  EXPECT_TRUE(MountPointProbe::isMountPoint(home() + "/Next"));
}

// A boot that ends without the session's unmount (a power cut): the
// next mount --at-launch brings back what the last periodic sync saved and
// says, once, what was lost; the session's end then saves every volume.
TEST_P(SyncTest, APowerCutAfterAPeriodicSyncLosesOnlyWhatCameAfterItAndSaysSo) {
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "16M", "--save-on-unmount", "--periodic-sync",
                          "--mount-at-launch"})
                .status,
            0);
  json registryNow = registry();
  registryNow["volumes"][0]["options"]["periodicSyncIntervalMinutes"] = 1;
  user.writeRegistry(registryNow.dump());
  write("kept.txt", "saved by the first sync");
  ASSERT_EQ(user.kelvane({"sync", "--due"}).out, "synced Work to its snapshot (still mounted)\n");

  datePastTheInterval();
  const fs::path stateFile = container() / "latest-content" / "state.json";
  write("also-kept.txt", "saved by the second sync");
  Result due = user.kelvane({"sync", "--due"});
  ASSERT_EQ(due.status, 0) << due.err;
  EXPECT_EQ(due.out, "synced Work to its snapshot (still mounted)\n");
  EXPECT_TRUE(mounted());
  const std::string savedAt =
      json::parse(testing::readTextFile(stateFile))["lastSyncDate"].get<std::string>();
  write("lost.txt", "written after the last sync");

  // The power cut: the RAM disk gone without kelvane, and a new boot.
  ASSERT_EQ(::umount2(work().c_str(), MNT_DETACH), 0);
  const fs::path record = user.dataHome() / "Kelvane" / "mounts" /
                          (registry()["volumes"][0]["id"].get<std::string>() + ".json");
  json mountRecord = json::parse(testing::readTextFile(record));
  EXPECT_EQ(mountRecord["bootID"],
            testing::readTextFile("/proc/sys/kernel/random/boot_id").substr(0, 36));
  mountRecord["bootID"] = "an earlier boot";
  testing::writeTextFile(record, mountRecord.dump());

  Result started = user.kelvane({"mount", "--at-launch"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "mounted Work at " + work() + " (restored from snapshot)\n");
  EXPECT_EQ(started.err,
            "rdm: 'Work' was not unmounted by kelvane before the system stopped: what was written "
            "to it after its last save (" +
                savedAt + ", periodic sync) is lost\n");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "kept.txt"), "saved by the first sync");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "also-kept.txt"), "saved by the second sync");
  EXPECT_FALSE(fs::exists(fs::path(work()) / "lost.txt"));
  Result listed = user.kelvane({"list", "--all"});
  EXPECT_EQ(listed.err, "");  // told once

  ASSERT_EQ(user.kelvane({"create", "~/Other", "-s", "8M", "--save-on-unmount"}).status, 0);
  write("new.txt", "saved at the session's end");
  testing::writeTextFile(home() + "/Other/other.txt", "also saved");
  giveTo(home() + "/Other/other.txt", testUser.get());
  Result ended = user.kelvane({"unmount", "--all"});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "unmounted Work (saved to disk)\nunmounted Other (saved to disk)\n");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "new.txt"), "saved at the session's end");
  EXPECT_EQ(testing::readTextFile(home() + "/Other/other.txt"), "also saved");
  EXPECT_FALSE(fs::exists(record));  // a clean end leaves nothing to tell
}

// What the timer saw of a volume between its syncs decides what the next
// boot says of it: nothing lost when it saw no change, or what was lost.
TEST_P(SyncTest, AfterAPowerCutListTellsOnceWhetherAnythingWasLost) {
  for (const char* name : {"Calm", "Busy"}) {
    ASSERT_EQ(user.kelvane({"create", std::string("~/") + name, "-s", "8M", "--save-on-unmount",
                            "--periodic-sync"})
                  .status,
              0);
  }
  // Records keep whole seconds, so a change in the second a sync starts
  // counts as made after it: the syncs start a second after the mounts.
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(user.kelvane({"sync", "--due"}).status, 0);
  testing::writeTextFile(home() + "/Busy/after.txt", "not saved");
  Result checked = user.kelvane({"sync", "--due"});  // nothing due: only looks
  EXPECT_EQ(checked.out + checked.err, "");

  std::map<std::string, std::string> savedAt;
  const json volumes = registry()["volumes"];
  for (const json& v : volumes) {
    const std::string name = fs::path(v["mountPath"].get<std::string>()).filename();
    const fs::path box =
        user.dataHome() / "Kelvane" / "sync" / (name + "-" + v["id"].get<std::string>());
    savedAt[name] = json::parse(testing::readTextFile(box / "latest-content" / "state.json"))
                        .at("lastSyncDate")
                        .get<std::string>();
    ASSERT_EQ(::umount2((home() + "/" + name).c_str(), MNT_DETACH), 0);
    const fs::path recordFile =
        user.dataHome() / "Kelvane" / "mounts" / (v["id"].get<std::string>() + ".json");
    json record = json::parse(testing::readTextFile(recordFile));
    record["bootID"] = "an earlier boot";
    if (name == "Calm") savedAt["checked"] = record.at("checkedAt").get<std::string>();
    testing::writeTextFile(recordFile, record.dump());
  }
  Result listed = user.kelvane({"list", "--all"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.err,
            "rdm: 'Calm' was not unmounted by kelvane before the system stopped, but nothing "
            "written before " +
                savedAt["checked"] + " was lost: it had not changed since its last save (" +
                savedAt["Calm"] + ", periodic sync) when last checked then" +
                "\nrdm: 'Busy' was not unmounted by kelvane before the system stopped: what was "
                "written to it "
                "after its last save (" +
                savedAt["Busy"] + ", periodic sync) is lost\n");
  EXPECT_EQ(user.kelvane({"list", "--all"}).err, "");
  Result mounted = user.kelvane({"mount", "~/Busy"});
  EXPECT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(mounted.err, "");
}

// On a terminal each copy shows one line, rewritten as rclone reports and
// erased when the copy ends; through a pipe, or with --quiet, the output is
// exactly the command's own lines.
TEST_P(SyncTest, CopiesShowAProgressLineOnATerminalOnly) {
  useRCloneWrapper(R"(
stats() { echo "{\"level\":\"info\",\"msg\":\"x\",\"stats\":{\"bytes\":$1,\"totalBytes\":4000,\"transfers\":$2,\"totalTransfers\":4,\"speed\":2000,\"eta\":$3}}" >&2; }
stats 1000 1 2; sleep 0.2; stats 4000 4 0
exec /usr/bin/rclone "$@"
)");
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "8M", "--save-on-unmount"}).status, 0);
  write("a.txt", "saved");
  // script(1) runs the command on a pseudo-terminal and passes on what it shows.
  const auto onTerminal = [&](const std::string& command, const std::string& term = "xterm") {
    return user.program(
        "/usr/bin/script",
        {"-qefc", "TERM=" + term + " " + user.binary() + " " + command, "/dev/null"});
  };
  const auto line = [](const std::string& step, const std::string& bytes, const std::string& files,
                       const std::string& left) {
    return "\r" + step + "  " + bytes + " of 4.0 KB  " + files + " of 4 files  2.0 KB/s  " + left +
           " left\x1b[K";
  };
  // Each step's line as the wrapper's reports draw it, in order, each
  // erased in the end, and then the command's own line.
  const auto expectShown = [&](const Result& shown, const std::vector<std::string>& steps,
                               const std::string& result) {
    EXPECT_EQ(shown.status, 0) << shown.out;
    std::size_t at = 0;
    for (const std::string& step : steps) {
      for (const std::string& drawn :
           {line(step, "1.0 KB", "1", "0:02"), line(step, "4.0 KB", "4", "0:00"),
            std::string("\r\x1b[K")}) {
        at = shown.out.find(drawn, at);
        ASSERT_NE(at, std::string::npos) << step << ": " << shown.out;
      }
    }
    EXPECT_TRUE(shown.out.ends_with("\r\x1b[K" + result + "\r\n")) << shown.out;
  };
  const std::string unmounted = "unmounted Work (saved to disk)";
  const std::string mounted = "mounted Work at " + work() + " (restored from snapshot)";
  expectShown(onTerminal("unmount " + work()), {"saving to snapshot", "writing the folder"},
              unmounted);
  expectShown(onTerminal("mount " + work()), {"reading the folder", "restoring"}, mounted);

  // Through a pipe, and quietly on a terminal: the command's own line only.
  Result piped = user.kelvane({"unmount", work()});
  EXPECT_EQ(piped.out, unmounted + "\n");
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(onTerminal("mount --quiet " + work()).out, mounted + "\r\n");
  EXPECT_EQ(onTerminal("unmount --quiet " + work()).out, unmounted + "\r\n");
  // A terminal that knows no escape sequences gets none.
  EXPECT_EQ(onTerminal("mount " + work(), "dumb").out, mounted + "\r\n");
  EXPECT_EQ(testing::readTextFile(fs::path(work()) / "a.txt"), "saved");
}

// A snapshot larger than the volume's size is found before anything is
// mounted, and the command given to make room works as given.
TEST_P(SyncTest, ASnapshotTooLargeForTheVolumeIsFoundBeforeTheMount) {
  const std::string path = home() + "/My Work";
  ASSERT_EQ(user.kelvane({"create", path, "-s", "8M", "--save-on-unmount"}).status, 0);
  fillFile(path + "/six-mb", 6 * 1048576);
  giveTo(path + "/six-mb", testUser.get());
  ASSERT_EQ(user.kelvane({"unmount", path}).status, 0);
  ASSERT_EQ(user.kelvane({"set", path, "-s", "4M"}).status, 0);

  Result tooSmall = user.kelvane({"mount", path});
  EXPECT_EQ(tooSmall.status, 1);
  const std::string command = "kelvane set '" + path + "' -s 7MB";
  EXPECT_EQ(tooSmall.err,
            "rdm: 'My Work' is too small for its snapshot, which needs 6 MB, more "
            "than its size of 4 MB; nothing was mounted. Make it large enough "
            "first: " +
                command + "\n");
  EXPECT_FALSE(MountPointProbe::isMountPoint(path));
  EXPECT_EQ(user.kelvane({"list", "--all"}).err, "");  // no restore left half-done

  // A sparse file takes no room in the folder, but all of its size in a
  // copy: it is refused before the snapshot's disk is filled with it.
  const fs::path sparse = path + "/sparse";
  {
    std::ofstream(sparse).flush();
    fs::resize_file(sparse, std::uint64_t{1} << 30);
    giveTo(sparse, testUser.get());
  }
  Result sparseRefused = user.kelvane({"mount", path});
  EXPECT_EQ(sparseRefused.status, 1);
  EXPECT_NE(sparseRefused.err.find("which needs 1030 MB"), std::string::npos) << sparseRefused.err;
  const fs::path sync = user.dataHome() / "Kelvane" / "sync";
  for (const auto& entry : fs::recursive_directory_iterator(sync)) {
    EXPECT_NE(entry.path().filename(), "sparse") << entry.path();
  }
  fs::remove(sparse);

  Result enlarged = user.program("/bin/sh", {"-c", user.binary() + command.substr(7)});
  EXPECT_EQ(enlarged.status, 0) << enlarged.err;
  Result mounted = user.kelvane({"mount", path});
  EXPECT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(fs::file_size(path + "/six-mb"), 6u * 1048576);

  // A file with two names is copied once for each (rclone keeps no links):
  // 6 MB and twice 1 MB do not fit in 7 MB, though the folder's disk holds
  // only 7 MB of them.
  ASSERT_EQ(user.kelvane({"unmount", path}).status, 0);
  fillFile(path + "/one-mb", 1048576);
  giveTo(path + "/one-mb", testUser.get());
  fs::create_hard_link(path + "/one-mb", path + "/one-mb-again");
  Result linked = user.kelvane({"mount", path});
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("which needs 8 MB"), std::string::npos) << linked.err;
  fs::remove(path + "/one-mb-again");
  fs::remove(path + "/one-mb");
  ASSERT_EQ(user.kelvane({"mount", path}).status, 0);

  // And the other way: a sparse file of a petabyte takes nothing in the RAM
  // disk, but would fill the snapshot's disk; no save writes any of it, and
  // the RAM disk stays as it was, mounted and writable.
  {
    std::ofstream(sparse).flush();
    fs::resize_file(sparse, std::uint64_t{1} << 50);
    giveTo(sparse, testUser.get());
  }
  for (const char* command : {"sync", "unmount"}) {
    Result refused = user.kelvane({command, path});
    EXPECT_EQ(refused.status, 6) << command;  // a save that failed
    EXPECT_NE(refused.err.find("(sparse files in full)"), std::string::npos) << refused.err;
    EXPECT_TRUE(MountPointProbe::isMountPoint(path)) << command;
    for (const auto& entry : fs::recursive_directory_iterator(sync)) {
      EXPECT_NE(entry.path().filename(), "sparse") << entry.path();
    }
  }
  EXPECT_FALSE(FilesystemCapacityProbe::isReadOnly(path));
  fs::remove(sparse);

  // A tree deeper than a path may be long cannot be measured, and is not
  // copied without.
  {
    int at = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; depth < 20 && at >= 0; ++depth) {
      const std::string name = std::string(240, 'd');
      ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
      const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    ::close(at);
  }
  Result deep = user.kelvane({"sync", path});
  EXPECT_EQ(deep.status, 6);
  EXPECT_NE(deep.err.find("cannot tell how much room the copy needs"), std::string::npos)
      << deep.err;
  removeTree(fs::path(path) / std::string(240, 'd'));
  EXPECT_EQ(user.kelvane({"unmount", path}).status, 0);

  // Files that grow in the folder after the restore measured it: the copy
  // stops at what fits in the volume, and fails.
  control_("grow-to-snapshot", true);
  Result grown = user.kelvane({"mount", path});
  control_("grow-to-snapshot", false);
  EXPECT_NE(grown.status, 0);
  EXPECT_FALSE(MountPointProbe::isMountPoint(path));
  std::uintmax_t written = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sync)) {
    if (entry.is_regular_file()) written += entry.file_size();
  }
  EXPECT_LT(written, std::uintmax_t{64} << 20);
  fs::remove(fs::path(path) / "grown");
  Result fine = user.kelvane({"mount", path});
  EXPECT_EQ(fine.status, 0) << fine.err;
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, SyncTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "user" : "root"; });

}  // namespace
}  // namespace kelvane::e2e
