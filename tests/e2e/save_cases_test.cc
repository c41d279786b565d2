// The cases a save meets in ordinary use, each a row: an empty volume, a
// file that never stops changing, RAM disks inside one another, a full
// disk under the snapshot or under the folder, a registry of a newer
// kelvane. The built kelvane, the real helper, real tmpfs and real rclone.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/file_tree.h"
#include "tests/e2e/kelvane_session.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class SaveCasesTest : public KelvaneSession {
 protected:
  fs::path kelvaneData() const { return user.dataHome() / "Kelvane"; }
  std::string idOf(const std::string& name) const {
    const json volumes = registry()["volumes"];
    for (const json& v : volumes) {
      if (fs::path(v["mountPath"].get<std::string>()).filename() == name) return v["id"];
    }
    return "";
  }
  fs::path container(const std::string& name) const {
    return kelvaneData() / "sync" / (name + "-" + idOf(name));
  }
  void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    testing::writeTextFile(file, content);
    giveTo(file, testUser.get());
  }
  // A small tmpfs of the user's, for a disk that fills up; unmounted when
  // the object goes.
  class SmallDisk {
   public:
    SmallDisk(const fs::path& at, int megabytes, const TestUser* owner) : at_(at) {
      fs::create_directories(at);
      const std::string options = "size=" + std::to_string(megabytes) +
                                  "m,mode=0755,uid=" + std::to_string(owner ? owner->uid : 0) +
                                  ",gid=" + std::to_string(owner ? owner->gid : 0);
      if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw std::runtime_error("cannot mount a small disk at " + at.string());
      }
    }
    ~SmallDisk() { ::umount2(at_.c_str(), MNT_DETACH); }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

   private:
    fs::path at_;
  };
  // The power cut: the RAM disk gone without kelvane, and a new boot.
  void cutThePower(const std::string& name, const fs::path& folder) {
    ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
    const fs::path record = kelvaneData() / "mounts" / (idOf(name) + ".json");
    json mountRecord = json::parse(testing::readTextFile(record));
    mountRecord["bootID"] = "an earlier boot";
    testing::writeTextFile(record, mountRecord.dump());
  }
  std::string listed(const std::string& name) {
    Result info = user.kelvane({"info", "ramdisk://" + name, "--json"});
    EXPECT_EQ(info.status, 0) << info.err;
    const json facts = json::parse(info.out, nullptr, /*allow_exceptions=*/false);
    if (!facts.is_object()) return "no info: " + info.err;
    return facts["folderBehindSnapshot"] ? "unmounted, folder behind snapshot"
           : facts["mounted"]            ? "mounted"
                                         : "unmounted";
  }

 public:  // the rows, taken by address in the test
  void emptyVolume();
  void busyFile();
  void nestedRAMDisks();
  void movedParent();
  void fullDataFolder();
  void fullFolderBeneath();
  void newerRegistry();
};

// Nothing was ever written to it: saved and restored like any other.
void SaveCasesTest::emptyVolume() {
  const fs::path folder = user.home() / "E";
  ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "8M", "--save-on-unmount"}).status, 0);
  Result unmount = user.kelvane({"unmount", folder.string()});
  EXPECT_EQ(unmount.status, 0);
  EXPECT_EQ(unmount.out, "unmounted E (saved to disk)\n");
  EXPECT_EQ(unmount.err, "");
  EXPECT_EQ(listed("E"), "unmounted");
  EXPECT_FALSE(fs::exists(container("E") / "mirror-pending.json"));
  Result mount = user.kelvane({"mount", folder.string()});
  EXPECT_EQ(mount.out, "mounted E at " + folder.string() + " (restored from snapshot)\n");
  EXPECT_EQ(tree(folder), (std::map<std::string, std::string>{}));
  EXPECT_EQ(user.kelvane({"unmount", folder.string()}).out, "unmounted E (saved to disk)\n");
}

// A log written every few milliseconds never holds still for a pass: the
// sync still ends, saves everything else as it was, keeps a whole copy of
// the log, and says so with status 5. After a power cut the log is a prefix
// of what it was.
void SaveCasesTest::busyFile() {
  const fs::path folder = user.home() / "Logs";
  ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "64M", "--save-on-unmount"}).status, 0);
  write(folder / "app.log", std::string(8 << 20, 'x') + "\n");
  for (int i = 0; i < 50; ++i)
    write(folder / "other" / std::to_string(i), "first " + std::to_string(i));
  ASSERT_EQ(user.kelvane({"sync", folder.string()}).status, 0);
  for (int i = 0; i < 50; ++i)
    write(folder / "other" / std::to_string(i), "second " + std::to_string(i));
  const auto others = tree(folder / "other");
  {
    UserProcess logger(
        testUser.get(),
        "i=0; while :; do echo \"line $i\" >> app.log; i=$((i+1)); sleep 0.003; done", folder);
    std::this_thread::sleep_for(200ms);
    const auto began = std::chrono::steady_clock::now();
    Result sync = user.kelvane({"sync", folder.string()});
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_EQ(sync.status, 5) << sync.err;
    EXPECT_EQ(sync.out,
              "synced Logs to its snapshot (still mounted; 1 changing file kept whole)\n");
    EXPECT_NE(sync.err.find("1 file never stopped changing while it was copied; the snapshot "
                            "holds:\n  app.log: "),
              std::string::npos)
        << sync.err;
    Result info = user.kelvane({"info", folder.string()});
    EXPECT_NE(info.out.find("kept-changing     app.log ("), std::string::npos) << info.out;
  }
  const std::string live = testing::readTextFile(folder / "app.log");
  cutThePower("Logs", folder);
  ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
  const std::string restored = testing::readTextFile(folder / "app.log");
  EXPECT_GE(restored.size(), std::size_t{8 << 20});
  EXPECT_TRUE(live.starts_with(restored)) << "not a prefix of the live log";
  EXPECT_EQ(differences(tree(folder / "other"), others), "");
  EXPECT_EQ(user.kelvane({"unmount", "--skip-save", folder.string()}).status, 0);
}

// A RAM disk inside another: unmount --all saves the inner one first (the
// outer one cannot be frozen while it is mounted in it), mount --at-launch
// mounts the outer one first, whatever the registry's order.
void SaveCasesTest::nestedRAMDisks() {
  const fs::path outer = user.home() / "Outer", inner = outer / "Inner";
  for (const fs::path& f : {outer, inner}) {
    ASSERT_EQ(
        user.kelvane({"create", f.string(), "-s", "16M", "--save-on-unmount", "--mount-at-launch"})
            .status,
        0);
  }
  write(outer / "o.txt", "outer");
  write(inner / "i.txt", "inner");
  json swapped = registry();  // the inner one first
  std::swap(swapped["volumes"][0], swapped["volumes"][1]);
  user.writeRegistry(swapped.dump());
  Result all = user.kelvane({"unmount", "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "unmounted Inner (saved to disk)\nunmounted Outer (saved to disk)\n");
  EXPECT_EQ(testing::readTextFile(outer / "o.txt"), "outer");
  EXPECT_EQ(testing::readTextFile(inner / "i.txt"), "inner");
  Result launch = user.kelvane({"mount", "--at-launch"});
  EXPECT_EQ(launch.status, 0) << launch.err;
  EXPECT_EQ(launch.out, "mounted Outer at " + outer.string() +
                            " (restored from snapshot)\nmounted Inner at " + inner.string() +
                            " (restored from snapshot)\n");
  EXPECT_EQ(testing::readTextFile(inner / "i.txt"), "inner");
  EXPECT_EQ(user.kelvane({"unmount", "--all"}).status, 0);
}

// The folder's parent is renamed while its RAM disk is mounted, and the
// RAM disk goes with it: kelvane finds it there, moves the registry entry
// with it, saves it there, and makes no second RAM disk at the old path.
void SaveCasesTest::movedParent() {
  const fs::path parent = user.home() / "Parent", folder = parent / "Wander";
  fs::create_directories(parent);
  giveTo(parent, testUser.get());
  ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "8M", "--save-on-unmount"}).status, 0);
  write(folder / "kept.txt", "went with the folder");
  const fs::path moved = user.home() / "Moved";
  fs::rename(parent, moved);
  Result list = user.kelvane({"list"});
  EXPECT_EQ(list.err, "rdm: 'Wander' moved with its folder from " + folder.string() + " to " +
                          (moved / "Wander").string() + "; the registry now has the new path\n");
  EXPECT_NE(list.out.find("mounted  " + (moved / "Wander").string()), std::string::npos)
      << list.out;
  EXPECT_EQ(registry()["volumes"].back()["mountPath"], (moved / "Wander").string());
  Result again = user.kelvane({"mount", "ramdisk://Wander"});
  EXPECT_EQ(again.err, "rdm: 'Wander' is already mounted at " + (moved / "Wander").string() + "\n");
  EXPECT_NE(user.kelvane({"mount", folder.string()}).status, 0);  // registered no more
  EXPECT_FALSE(fs::exists(folder));
  Result all = user.kelvane({"unmount", "--all"});
  EXPECT_EQ(all.out, "unmounted Wander (saved to disk)\n") << all.err;
  EXPECT_EQ(testing::readTextFile(moved / "Wander" / "kept.txt"), "went with the folder");
}

// The disk that holds the snapshot fills up during a sync: the sync fails
// naming that disk and what the copy needs, and the last save stays whole.
void SaveCasesTest::fullDataFolder() {
  const fs::path folder = user.home() / "Big";
  const SmallDisk disk(kelvaneData() / "sync", 6, testUser.get());
  ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "32M", "--save-on-unmount"}).status, 0);
  fillFile(folder / "first", 2 << 20);
  giveTo(folder / "first", testUser.get());
  ASSERT_EQ(user.kelvane({"sync", folder.string()}).status, 0);
  const auto lastSave = tree(folder);
  fillFile(folder / "second", 5 << 20);
  giveTo(folder / "second", testUser.get());
  Result sync = user.kelvane({"sync", folder.string()});
  EXPECT_EQ(sync.status, 6);
  EXPECT_NE(sync.err.find("no space left on " + (kelvaneData() / "sync").string() +
                          " (tmpfs), which holds "),
            std::string::npos)
      << sync.err;
  // Found before the copy, or by it.
  EXPECT_NE(sync.err.find(", and the copy needs up to 7 MB"), std::string::npos) << sync.err;
  EXPECT_EQ(differences(tree(container("Big") / "latest-content" / "snapshot"), lastSave), "");
  cutThePower("Big", folder);
  ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
  EXPECT_EQ(differences(tree(folder), lastSave), "");
  EXPECT_EQ(user.kelvane({"unmount", "--skip-save", folder.string()}).status, 0);

  // A sparse file in the folder while it is unmounted, small enough for the
  // volume but not for the snapshot's disk: the mount refuses it before the
  // copy that refreshes the snapshot from the folder.
  {
    std::ofstream(folder / "sparse").flush();
    fs::resize_file(folder / "sparse", 20 << 20);
    giveTo(folder / "sparse", testUser.get());
  }
  Result refreshed = user.kelvane({"mount", folder.string()});
  EXPECT_NE(refreshed.status, 0);
  EXPECT_NE(refreshed.err.find("(sparse files in full); nothing was copied"), std::string::npos)
      << refreshed.err;
  EXPECT_EQ(differences(tree(container("Big") / "latest-content" / "snapshot"), lastSave), "");
  fs::remove(folder / "sparse");
}

// The folder's own disk fills up while the unmount copies into it: a
// partial save that says why, and the next mount restores everything.
void SaveCasesTest::fullFolderBeneath() {
  const fs::path small = user.home() / "Small", folder = small / "Work";
  const SmallDisk disk(small, 4, testUser.get());
  ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "32M", "--save-on-unmount"}).status, 0);
  fillFile(folder / "data", 6 << 20);
  giveTo(folder / "data", testUser.get());
  const auto saved = tree(folder);
  Result unmount = user.kelvane({"unmount", folder.string()});
  EXPECT_EQ(unmount.status, 0) << unmount.err;
  EXPECT_EQ(unmount.out, "unmounted Work (partial save)\n");
  EXPECT_NE(unmount.err.find("copying them into your folder failed (exit code "), std::string::npos)
      << unmount.err;
  EXPECT_NE(unmount.err.find("no space left on "), std::string::npos) << unmount.err;
  EXPECT_EQ(listed("Work"), "unmounted, folder behind snapshot");
  fs::remove(folder / "data");  // room for the restore's refresh
  ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
  EXPECT_EQ(differences(tree(folder), saved), "");
  EXPECT_EQ(user.kelvane({"unmount", "--skip-save", folder.string()}).status, 0);
}

// A registry written by a newer kelvane is read, with a warning, and never
// written back without what this one does not know.
void SaveCasesTest::newerRegistry() {
  ASSERT_EQ(user.kelvane({"create", "~/Now", "-s", "8M"}).status, 0);
  json newer = registry();
  newer["version"] = 2;
  newer["future"] = {{"kept", true}};
  user.writeRegistry(newer.dump());
  const std::string before = testing::readTextFile(user.registryFile());
  const std::string warning = "rdm: warning: the registry at " + user.registryFile().string() +
                              " was written by a newer kelvane (format version 2; this one "
                              "knows version 1); it is read without what this kelvane does not "
                              "know\n";
  Result list = user.kelvane({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, warning);
  EXPECT_NE(list.out.find("ramdisk://Now"), std::string::npos);
  EXPECT_EQ(user.kelvane({"info", "ramdisk://Now"}).status, 0);
  for (const std::vector<std::string>& changing :
       {std::vector<std::string>{"create", "~/Other", "-s", "8M"},
        {"set", "ramdisk://Now", "-s", "16M"},
        {"delete", "--force", "ramdisk://Now"},
        {"trash", "--force", "ramdisk://Now"},
        {"delete-keep-folder", "ramdisk://Now"}}) {
    SCOPED_TRACE(changing[0]);
    Result r = user.kelvane(changing);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("; refusing to change it, since saving it would drop what this one "
                         "does not know: use the newer kelvane, nothing was changed\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(testing::readTextFile(user.registryFile()), before);
  EXPECT_TRUE(fs::exists(user.home() / "Now"));
  user.writeRegistry(registry().dump());  // back to this kelvane's, for the rows after
}

TEST_P(SaveCasesTest, EachCaseEndsWithTheLastSaveWhole) {
  const std::pair<const char*, void (SaveCasesTest::*)()> kRows[] = {
      {"empty volume", &SaveCasesTest::emptyVolume},
      {"busy file", &SaveCasesTest::busyFile},
      {"nested RAM disks", &SaveCasesTest::nestedRAMDisks},
      {"moved parent", &SaveCasesTest::movedParent},
      {"full data folder", &SaveCasesTest::fullDataFolder},
      {"full folder beneath", &SaveCasesTest::fullFolderBeneath},
      {"newer registry", &SaveCasesTest::newerRegistry},
  };
  for (const auto& [name, row] : kRows) {
    SCOPED_TRACE(name);
    try {
      (this->*row)();
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
    }
  }
}

// Programs that write all the time, each saved by syncs under load, then
// a power cut and a mount: what comes back is one consistent state of each.
TEST_P(SaveCasesTest, RealApplicationsUnderLoadComeBackWhole) {
  // 20 MB of rows, so that copying the database takes long enough for
  // commits to land while it is read.
  const std::string kTables =
      "CREATE TABLE t(id INTEGER PRIMARY KEY, v); CREATE TABLE c(n); "
      "WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < 20000) "
      "INSERT INTO t(v) SELECT randomblob(1000) FROM s; INSERT INTO c VALUES (20000);";
  const std::string sqlite =
      "sqlite3 db \"BEGIN; INSERT INTO t(v) VALUES (randomblob(300)); UPDATE c SET n = n + 1; "
      "COMMIT;\"";
  const struct {
    const char* name;
    std::string setup;  // run once, quietly, and saved
    std::string load;   // runs until the power cut
    std::string check;  // exits 0 when what came back is whole
  } kApps[] = {
      {"SQLite with a write-ahead log",
       "sqlite3 db 'PRAGMA journal_mode=WAL;' >/dev/null && sqlite3 db \"" + kTables + "\"",
       "while :; do " + sqlite + "; done",
       "[ \"$(sqlite3 db 'PRAGMA integrity_check')\" = ok ] && "
       "[ \"$(sqlite3 db 'SELECT (SELECT count(*) FROM t) = (SELECT n FROM c)')\" = 1 ]"},
      {"SQLite with a rollback journal", "sqlite3 db \"" + kTables + "\"",
       "while :; do " + sqlite + "; done",
       "[ \"$(sqlite3 db 'PRAGMA integrity_check')\" = ok ] && "
       "[ \"$(sqlite3 db 'SELECT (SELECT count(*) FROM t) = (SELECT n FROM c)')\" = 1 ]"},
      {"git committing in a loop",
       "git init -q r && cd r && echo 0 > n && git add n && "
       "git -c user.name=k -c user.email=k@k commit -qm 0",
       "cd r; i=0; while :; do i=$((i+1)); echo $i > n; head -c 2000 /dev/urandom > \"f$((i % "
       "20))\"; "
       "git add -A && git -c user.name=k -c user.email=k@k commit -qm $i; done",
       "cd r && git fsck --full >/dev/null 2>&1 && git log -1 --format=%s >/dev/null"},
      {"a thousand files rewritten together in bursts",
       "mkdir b && for f in $(seq 1000); do echo 0 > b/$f; done",
       "c=0; while :; do c=$((c+1)); for f in $(seq 1000); do echo $c > b/$f; "
       "[ $((f % 50)) = 0 ] && sleep 0.01; done; sleep 0.3; done",
       "[ $(cat b/* | sort -u | wc -l) = 1 ] && [ $(ls b | wc -l) = 1000 ]"},
      {"a log appended to every few milliseconds",
       "head -c 30000000 /dev/zero > app.log; echo >> app.log",
       "i=0; while :; do i=$((i+1)); echo \"line $i of the log\" >> app.log; sleep 0.002; done",
       "head -c $(stat -c %s app.log) live.log | cmp -s - app.log && tail -c 1 app.log | od -c | "
       "grep -q '\\\\n'"},
  };
  const fs::path status = user.root() / "app-status" / "status";  // where the shell tells
  fs::create_directory(status.parent_path());
  fs::permissions(status.parent_path(), fs::perms(0777));
  int n = 0;
  for (const auto& app : kApps) {
    SCOPED_TRACE(app.name);
    const std::string name = "App" + std::to_string(n++);
    const fs::path folder = user.home() / name;
    ASSERT_EQ(user.kelvane({"create", folder.string(), "-s", "64M", "--save-on-unmount"}).status,
              0);
    auto run = [&](const std::string& script) {
      UserProcess shell(testUser.get(),
                        "export HOME=" + folder.string() + "; (" + script + "); echo $? > " +
                            status.string() + ".new; mv " + status.string() + ".new " +
                            status.string(),
                        folder);
      for (int i = 0; i < 600 && !fs::exists(status); ++i) std::this_thread::sleep_for(50ms);
      const std::string said = fs::exists(status) ? testing::readTextFile(status) : "no status";
      fs::remove(status);
      return said;
    };
    ASSERT_EQ(run(app.setup), "0\n");
    ASSERT_EQ(user.kelvane({"sync", folder.string()}).status, 0);
    {
      UserProcess load(testUser.get(), "export HOME=" + folder.string() + "; " + app.load, folder);
      for (int sync = 0; sync < 3; ++sync) {
        std::this_thread::sleep_for(300ms);
        Result r = user.kelvane({"sync", folder.string()});
        EXPECT_TRUE(r.status == 0 || r.status == 5) << r.err;
      }
    }
    if (fs::exists(folder / "app.log")) fs::copy_file(folder / "app.log", user.root() / "live.log");
    cutThePower(name, folder);
    ASSERT_EQ(user.kelvane({"mount", folder.string()}).status, 0);
    if (fs::exists(user.root() / "live.log")) {
      fs::copy_file(user.root() / "live.log", folder / "live.log");
      giveTo(folder / "live.log", testUser.get());
      fs::remove(user.root() / "live.log");
    }
    EXPECT_EQ(run(app.check), "0\n");
    EXPECT_EQ(user.kelvane({"unmount", "--skip-save", folder.string()}).status, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, SaveCasesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "user" : "root"; });

}  // namespace
}  // namespace kelvane::e2e
