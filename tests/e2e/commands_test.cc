// create, mount, unmount, delete, delete-keep-folder and trash, run as a
// user would: the built kelvane against the real helper on a temporary
// socket, real tmpfs mounts, as root and as an unprivileged user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/system/mount_point_probe.h"
#include "core/system/volume_capacity.h"
#include "platform/memory_info.h"
#include "platform/unix_socket.h"
#include "protocol/frame.h"
#include "tests/e2e/helper_fixture.h"
#include "tests/e2e/kelvane_runner.h"
#include "tests/e2e/kelvane_session.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The whole standard error expected when nothing listens at the helper's socket. It goes with exit
// status 2, and the tests compare it byte for byte, so a change of wording in kelvane has to be
// made here too.
const std::string kUnreachable =
    "rdm: Helper tool unavailable. Check that it is enabled: `systemctl status "
    "KelvaneHelper.socket`.\n";

// Reads the owner with lstat, so a symbolic link is judged itself and not its target. A path that
// cannot be read gives uid -1, which no real user has, so a comparison with the expected uid fails
// instead of passing by chance.
uid_t ownerOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

using CommandsTest = KelvaneSession;

TEST_P(CommandsTest, ALifeFromCreateToDelete) {
  const std::string path = home() + "/Scratch";
  Result created = user.kelvane({"create", "~/Scratch", "-s", "64M"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  EXPECT_EQ(created.out, "created ramdisk://Scratch mounted at " + path + " (64 MB)\n");
  EXPECT_TRUE(MountPointProbe::isMountPoint(path));
  // On a mount point lstat sees the root of the mounted file system, so this checks that the tmpfs
  // itself belongs to the user, not the folder beneath it.
  EXPECT_EQ(ownerOf(path), uid());
  // 64 MB means 64 * 1048576 = 67108864 bytes. tmpfs rounds its size up to whole pages, so whole
  // megabytes come back exactly.
  EXPECT_EQ(FilesystemCapacityProbe::capacity(path)->totalBytes, 64 * 1048576);

  // A copy, not a reference: the document returned by registry() is a temporary that is gone after
  // this statement. Later commands do not change the copy.
  const json record = registry()["volumes"][0];
  EXPECT_EQ(record["mountPath"], path);
  EXPECT_EQ(record["size"], json({{"unit", "MB"}, {"value", 64}}));
  EXPECT_EQ(record["backend"], "tmpfs");
  // Without --name the key is absent. This differs from an empty name, which is stored as an empty
  // string.
  EXPECT_FALSE(record.contains("customName"));
  // The whole object is compared, so a missing option, an extra one or a changed default fails
  // here. A new option has to be added to this list.
  EXPECT_EQ(record["options"], json({{"disableFSEvents", false},
                                     {"disableSpotlight", false},
                                     {"mountAtLaunch", false},
                                     {"nobrowse", true},
                                     {"periodicSyncEnabled", false},
                                     {"periodicSyncIntervalMinutes", 15},
                                     {"saveToDiskOnUnmount", false},
                                     {"syncUpdateModtimeOnDestination", true},
                                     {"syncUseChecksum", true}}));

  EXPECT_EQ(user.kelvane({"list"}).out,
            "URL                SIZE   STATE    MOUNT PATH\n"
            "ramdisk://Scratch  64 MB  mounted  " +
                path + "\n");
  EXPECT_NE(user.kelvane({"info", "ramdisk://Scratch"}).out.find("usage             0 MB / 64 MB"),
            std::string::npos);

  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out, err;
    bool mountedAfter;
  };
  // The order matters, since each step starts from the state the one before it left: mounted,
  // unmounted, mounted again, then deleted. The arguments also name the same volume in different
  // ways: by full path, by ~ with a trailing slash, and by a URL whose lower case still finds
  // Scratch.
  const Step steps[] = {
      {{"mount", path}, 1, "", "rdm: 'Scratch' is already mounted at " + path + "\n", true},
      {{"unmount", "ramdisk://scratch"}, 0, "unmounted Scratch\n", "", false},
      {{"unmount", path}, 1, "", "rdm: 'Scratch' is not currently mounted\n", false},
      {{"unmount", path, "--force"}, 64, "", "", false},
      {{"mount", "~/Scratch/"}, 0, "mounted Scratch at " + path + "\n", "", true},
      {{"delete-keep-folder", path},
       0,
       "deleted Scratch (folder kept at " + path + ")\n",
       "",
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    Result r = user.kelvane(s.args);
    EXPECT_EQ(r.status, s.status) << r.err;
    EXPECT_EQ(r.out, s.out);
    // Status 64 is a usage error, where the text comes from the parsing of the command line. Its
    // wording is left open, but standard output and the mount state are still checked.
    if (s.status != 64) {
      EXPECT_EQ(r.err, s.err);
    }
    // Checked after refused steps too: a command that fails must leave the mount as it found it.
    EXPECT_EQ(MountPointProbe::isMountPoint(path), s.mountedAfter);
  }
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(registry()["volumes"], json::array());
}

TEST_P(CommandsTest, CreateStoresEveryFlag) {
  // Of --nobrowse and --no-nobrowse the later one wins, so the stored value is false. The name
  // Quick decides the URL while the folder stays Fast, and the lower-case 1g is read as 1 GB.
  Result r = user.kelvane({"create", "~/Fast", "--size", "1g", "-n", "Quick", "--backend", "tmpfs",
                           "--save-on-unmount", "--mount-at-launch", "--periodic-sync",
                           "--nobrowse", "--no-nobrowse"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created ramdisk://Quick mounted at " + home() + "/Fast (1 GB)\n");
  json o = registry()["volumes"][0]["options"];
  EXPECT_EQ(o["saveToDiskOnUnmount"], true);
  EXPECT_EQ(o["mountAtLaunch"], true);
  EXPECT_EQ(o["periodicSyncEnabled"], true);
  EXPECT_EQ(o["nobrowse"], false);
  EXPECT_EQ(registry()["volumes"][0]["customName"], "Quick");

  // --skip-save and --skip-restore leave rclone out.
  testing::writeTextFile(user.home() / "Fast" / "in-ram.txt", "dropped");
  EXPECT_EQ(user.kelvane({"unmount", "--skip-save", "ramdisk://Quick"}).out, "unmounted Quick\n");
  // With the RAM disk gone this looks into the folder beneath, where the file would be if the
  // unmount had saved it.
  EXPECT_FALSE(fs::exists(user.home() / "Fast" / "in-ram.txt"));
  // The volume was created with --save-on-unmount, so it is the flag on the command that keeps the
  // unmount from starting a sync folder.
  EXPECT_FALSE(fs::exists(user.dataHome() / "Kelvane" / "sync"));
  EXPECT_EQ(user.kelvane({"mount", "--skip-restore", "ramdisk://Quick"}).out,
            "mounted Quick at " + home() + "/Fast\n");

  // An empty name is stored, and the folder's name is shown.
  EXPECT_EQ(user.kelvane({"create", "~/Plain", "-s", "8m", "--name", ""}).out,
            "created ramdisk://Plain mounted at " + home() + "/Plain (8 MB)\n");
  // The second volume created is the second entry, so new registrations are expected at the end of
  // the array.
  EXPECT_EQ(registry()["volumes"][1]["customName"], "");
}

TEST_P(CommandsTest, CreateRefusesAndChangesNothing) {
  ASSERT_EQ(user.kelvane({"create", "~/Taken", "-s", "8m"}).status, 0);
  const std::string taken = home() + "/Taken";
  fs::create_directories(user.home() / "Full");
  testing::writeTextFile(user.home() / "Full" / "notes.txt", "keep me");
  testing::writeTextFile(user.home() / "file", "x");
  const fs::path busy = user.home() / "Busy";
  fs::create_directory(busy);
  // Mounted by the test process itself, so the registry knows nothing of it: the refusal has to
  // come from the state of the mount point, not from a registered volume.
  ASSERT_EQ(::mount("tmpfs", busy.c_str(), "tmpfs", 0, "size=1m"), 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The first three cases name one registered folder in three ways; the message repeats what was
  // typed and adds the resolved path. The two huge sizes reach different checks: 9000000000000 GB
  // is about 9.7e21 bytes, beyond a signed 64-bit count (about 9.2e18), while 100000000 GB is
  // about 1.1e17 bytes, which fits and is refused against memory and swap. That limit is worked
  // out as the test runs, because it depends on the machine.
  const Case cases[] = {
      {{"create", "~/Taken/", "-s", "8m"},
       1,
       "rdm: a volume is already registered for '~/Taken/' (" + taken + ")\n"},
      {{"create", taken, "-s", "8m"},
       1,
       "rdm: a volume is already registered for '" + taken + "' (" + taken + ")\n"},
      {{"create", "ramdisk://taken", "-s", "8m"},
       1,
       "rdm: a volume is already registered for 'ramdisk://taken' (" + taken + ")\n"},
      {{"create", "ramdisk://Nope", "-s", "8m"},
       1,
       "rdm: 'ramdisk://Nope' is a ramdisk:// reference but no matching volume exists\n"},
      {{"create", busy.string(), "-s", "8m"},
       1,
       "rdm: '" + busy.string() + "' is already an active mount point\n"},
      {{"create", "~/Full", "-s", "8m"},
       1,
       "rdm: '" + home() + "/Full' is not empty; refusing to mount over existing data\n"},
      {{"create", "~/file", "-s", "8m"},
       1,
       "rdm: '" + home() + "/file' exists and is not a directory\n"},
      {{"create", "~/New", "-s", "512"},
       1,
       "Error: cannot parse size '512' (expected forms: 512MB, 1GB, 2G)\n"},
      {{"create", "~/New", "-s", "0MB"}, 1, "Error: size must be positive\n"},
      {{"create", "~/New", "-s", "9000000000000G"},
       1,
       "rdm: The size 9000000000000 GB is too large for a RAM disk.\n"},
      {{"create", "~/New", "-s", "100000000G"},
       1,
       "rdm: The size 100000000 GB is larger than this machine's memory and swap (" +
           std::to_string(memoryAndSwapBytes() / 1048576) + " MB).\n"},
      {{"create", "~/New", "-s", "1G", "--backend", "zfs"}, 64, ""},
      {{"create", "~/New", "-s", "1G", "--debug"}, 64, ""},
  };
  // Taken after the setup, so it holds the entry for Taken. Comparing the file's bytes after each
  // case also catches a rewrite that would leave the same volumes in it.
  const std::string before = testing::readTextFile(user.registryFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Result r = user.kelvane(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    if (c.status != 64) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(testing::readTextFile(user.registryFile()), before);
  }
  // The size and flag cases share this path, so a single check shows that none of those refusals
  // left a folder behind.
  EXPECT_FALSE(fs::exists(user.home() / "New"));
  EXPECT_EQ(testing::readTextFile(user.home() / "Full" / "notes.txt"), "keep me");
  ::umount2(busy.c_str(), MNT_DETACH);

  // Entries the system makes do not count as content.
  fs::create_directories(user.home() / "Mac" / ".fseventsd");
  testing::writeTextFile(user.home() / "Mac" / ".DS_Store", "");
  if (testUser) {
    // The test process made these entries, while kelvane runs as the test user, so they are handed
    // over to that user. chown is not recursive, hence the folder and both entries are named.
    for (const char* p : {"Mac", "Mac/.fseventsd", "Mac/.DS_Store"}) {
      ASSERT_EQ(::chown((user.home() / p).c_str(), testUser->uid, testUser->gid), 0);
    }
  }
  EXPECT_EQ(user.kelvane({"create", "~/Mac", "-s", "8m"}).status, 0);
}

TEST_P(CommandsTest, AnUnreadableRegistryIsNeverOverwritten) {
  // Well-formed JSON whose entry cannot be a volume: the id is no UUID and the other fields are
  // missing. The failure therefore lies in reading the entry, not in the JSON syntax.
  const std::string broken = R"({"version": 1, "volumes": [{"id": "not a uuid"}]})";
  user.writeRegistry(broken);
  Result r = user.kelvane({"create", "~/New", "-s", "8m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rdm: the registry at " + user.registryFile().string() +
                       " could not be read; refusing to overwrite it (repair or move the file "
                       "first)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing::readTextFile(user.registryFile()), broken);
  // The refusal leaves no folder either, unlike a mount that fails later, after which the new
  // folder stays.
  EXPECT_FALSE(fs::exists(user.home() / "New"));
}

// --debug names every helper call (its arguments, reply and time) and every
// rclone run (its command line, log, status and time); without it, none.
TEST_P(CommandsTest, DebugTracesEveryHelperCallAndRCloneRun) {
  ASSERT_EQ(user.kelvane({"create", "~/Traced", "-s", "8M", "--save-on-unmount"}).status, 0);
  const Result quiet = user.kelvane({"sync", "~/Traced"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  const Result traced = user.kelvane({"unmount", "--debug", "~/Traced"});
  ASSERT_EQ(traced.status, 0) << traced.err;
  for (const std::string& line :
       {std::string("[helper] debug: helper call {\"arguments\":[\"") + home() +
            "/Traced\",true],\"selector\":\"setReadOnlyWithMountPath:readOnly:reply:\"}",
        std::string("[helper] debug: helper call {\"arguments\":[\"") + home() +
            "/Traced\"],\"selector\":\"unmountWithMountPath:reply:\"}",
        std::string("reply {\"code\":0,\"message\":null} ("),
        std::string("[RCloneRunner] debug: running /usr/bin/rclone sync "),
        std::string("; its log: "),
        std::string("[RCloneRunner] debug: rclone ended with status 0 after ")}) {
    EXPECT_NE(traced.err.find(line), std::string::npos) << line << "\n" << traced.err;
  }
}

TEST_P(CommandsTest, AFailedMountTakesTheRegistrationBack) {
  ASSERT_EQ(user.kelvane({"create", "~/Kept", "-s", "8m"}).status, 0);
  const std::string before = testing::readTextFile(user.registryFile());

  user.useHelper((user.root() / "no-helper.sock").string());
  Result unreachable = user.kelvane({"create", "~/Lost", "-s", "8m"});
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_EQ(unreachable.err, kUnreachable);
  EXPECT_TRUE(fs::is_directory(user.home() / "Lost"));  // the folder stays
  EXPECT_EQ(registry()["volumes"].size(), 1u);

  // Linux has no hdiutil: refused before anything is made.
  for (const char* backend : {"apfs", "hfsplus"}) {
    Result image = user.kelvane({"create", "~/Image", "-s", "8m", "--backend", backend});
    EXPECT_EQ(image.status, 1);
    EXPECT_EQ(image.err, "rdm: --backend " + std::string(backend) +
                             " needs the macOS disk-image tools (hdiutil, diskutil), which this "
                             "system does not have; nothing was made. Use --backend tmpfs (the "
                             "default) here.\n");
    EXPECT_FALSE(fs::exists(user.home() / "Image"));
    EXPECT_EQ(registry()["volumes"].size(), 1u);
  }
  EXPECT_EQ(registry()["volumes"][0]["mountPath"], home() + "/Kept");

  // Unmounting through an unreachable helper leaves everything as it was.
  Result unmount = user.kelvane({"unmount", "~/Kept"});
  EXPECT_EQ(unmount.status, 2);
  EXPECT_EQ(unmount.err, kUnreachable);
  Result del = user.kelvane({"delete", "--force", "~/Kept"});
  EXPECT_EQ(del.status, 2);
  EXPECT_EQ(testing::readTextFile(user.registryFile()), before);
  EXPECT_TRUE(MountPointProbe::isMountPoint(home() + "/Kept"));

  // A helper that hangs up without an answer, as one that fails as it starts.
  const std::string hangsUp = (user.root() / "hangs-up.sock").string();
  const UniqueFd listener = unixsocket::listenAt(hangsUp);
  std::atomic<bool> done = false;
  std::thread answer([&] {
    while (!done) {
      // The call is read to its end, then the connection closed without a
      // word.
      UniqueFd connection = unixsocket::acceptConnection(listener.get());
      try {
        protocol::readFrame(connection.get(),
                            std::chrono::steady_clock::now() + std::chrono::seconds(20));
      } catch (const std::exception&) {
        // The connection that wakes the accept sends nothing.
      }
    }
  });
  user.useHelper(hangsUp);
  Result silent = user.kelvane({"unmount", "~/Kept"});
  done = true;
  unixsocket::connectTo(hangsUp);  // wakes the accept
  answer.join();
  EXPECT_EQ(silent.status, 2);
  EXPECT_EQ(silent.err,
            "rdm: Helper tool not responding. It may have failed as it started: `journalctl -u "
            "KelvaneHelper`.\n");
  EXPECT_TRUE(MountPointProbe::isMountPoint(home() + "/Kept"));
}

// set changes what it is given and nothing else. A mounted tmpfs takes a
// new size at once and keeps its content, but never less than it holds.
TEST_P(CommandsTest, SetChangesOnlyWhatItIsGiven) {
  const std::string path = home() + "/Work";
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "8M"}).status, 0);
  // The 3 MB decide the cases below: 2 MB is too small for them, 5 MB is enough.
  fillFile(path + "/three-mb", 3 * 1048576);
  // Asks the mounted file system each time it is called, so it shows the size in force and not the
  // registered one.
  const auto capacity = [&] { return FilesystemCapacityProbe::capacity(path)->totalBytes; };

  struct SizeCase {
    const char* size;
    int status;
    std::string said;        // standard output, or error
    std::int64_t megabytes;  // the RAM disk's and the registry's after it
  };
  // Each row starts from the size the row before left: 8 MB grows to 16, 2 is refused and leaves
  // 16, 5 is taken, 0 is refused and leaves 5. Reordering the rows changes the sizes named after
  // "was" and those expected after a refusal.
  const SizeCase sizes[] = {
      {"16M", 0, "set Work: size 16 MB (was 8 MB)\n", 16},
      {"2M", 1, "rdm: Cannot resize " + path + ": it holds 3 MB, more than 2 MB.\n", 16},
      {"5M", 0, "set Work: size 5 MB (was 16 MB)\n", 5},
      {"0M", 1, "Error: size must be positive\n", 5},
  };
  for (const SizeCase& c : sizes) {
    Result r = user.kelvane({"set", "~/Work", "-s", c.size});
    EXPECT_EQ(r.status, c.status) << c.size << r.err;
    // A success is reported on standard output and a refusal on standard error, so the expected
    // status picks the stream to compare.
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.said) << c.size;
    EXPECT_EQ(capacity(), c.megabytes * 1048576) << c.size;
    EXPECT_EQ(registry()["volumes"][0]["size"], json({{"unit", "MB"}, {"value", c.megabytes}}));
  }
  EXPECT_EQ(fs::file_size(path + "/three-mb"), 3u * 1048576);  // kept through every change

  struct OptionCase {
    std::vector<std::string> flags;
    std::string said;
    json changed;  // the options that differ from what create gave
  };
  // The flag pair that turns mount-at-launch on and off again ends with the later one. It was off
  // already, so the command reports it but no stored option changes, hence the empty object.
  const OptionCase options[] = {
      {{"--save-on-unmount"}, "save-on-unmount on", {{"saveToDiskOnUnmount", true}}},
      {{"--no-checksum"}, "checksum off", {{"syncUseChecksum", false}}},
      {{"--mount-at-launch", "--no-mount-at-launch"}, "mount-at-launch off", json::object()},
      {{"--periodic-sync", "--sync-interval", "5"},
       "periodic-sync on, sync-interval 5 min",
       {{"periodicSyncEnabled", true}, {"periodicSyncIntervalMinutes", 5}}},
  };
  for (const OptionCase& c : options) {
    // Read anew for each row because the options add up: save-on-unmount from the first row is
    // still on in the last.
    const json before = registry()["volumes"][0]["options"];
    std::vector<std::string> args = {"set", "~/Work"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Result r = user.kelvane(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "set Work: " + c.said + "\n");
    json expected = before;
    // update replaces the named keys and leaves the others. In the last row the interval goes from
    // 15 to 5 and periodic sync turns on, while the rest must equal what was there before the
    // command.
    expected.update(c.changed);
    EXPECT_EQ(registry()["volumes"][0]["options"], expected) << c.said;
  }

  const std::string before = testing::readTextFile(user.registryFile());
  // Two usage errors: nothing given to change, and an interval of 0 minutes. Neither may touch the
  // registry file.
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"set", "~/Work"},
        std::vector<std::string>{"set", "~/Work", "--sync-interval", "0"}}) {
    EXPECT_EQ(user.kelvane(wrong).status, 64) << wrong.back();
  }
  EXPECT_EQ(testing::readTextFile(user.registryFile()), before);

  // Not mounted: the registry alone, and the next mount has the size.
  ASSERT_EQ(user.kelvane({"unmount", "~/Work"}).status, 0);
  // With the RAM disk gone, the 5 MB reported as the old size can only come from the registry.
  EXPECT_EQ(user.kelvane({"set", "~/Work", "-s", "12M"}).out, "set Work: size 12 MB (was 5 MB)\n");
  ASSERT_EQ(user.kelvane({"mount", "~/Work"}).status, 0);
  EXPECT_EQ(capacity(), 12 * 1048576);
}

// A registry that cannot be saved after the RAM disk took its new size: the
// old size is given back, and the command says nothing changed.
TEST_P(CommandsTest, SetGivesTheSizeBackWhenTheRegistryCannotBeSaved) {
  if (!asUnprivileged()) GTEST_SKIP() << "root writes into a folder without write permission";
  const std::string path = home() + "/Work";
  ASSERT_EQ(user.kelvane({"create", "~/Work", "-s", "8M"}).status, 0);
  const fs::path folder = user.registryFile().parent_path();
  const std::string before = testing::readTextFile(user.registryFile());
  // The permission is taken from the folder, not from the file: a file that is writable itself
  // could still be overwritten in place, so the expected failure relies on the save making or
  // replacing an entry in the folder.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const Result r = user.kelvane({"set", "~/Work", "-s", "16M"});
  // Given back before the checks, so the folder can be written and cleaned up again whatever they
  // find.
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(r.status, 1);
  // The leading newline requires the message to start a line of its own after earlier text on
  // standard error, so the whole output is not compared.
  EXPECT_NE(r.err.find("\nrdm: failed to save registry: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("; nothing was changed\n")) << r.err;
  // The RAM disk is back at 8 MB, in step with the unchanged registry, after it had already been
  // given 16.
  EXPECT_EQ(FilesystemCapacityProbe::capacity(path)->totalBytes, 8 * 1048576);
  EXPECT_EQ(testing::readTextFile(user.registryFile()), before);
}

TEST_P(CommandsTest, DeleteAsksFirst) {
  const std::string path = home() + "/Doomed";
  ASSERT_EQ(user.kelvane({"create", "~/Doomed", "-s", "8m"}).status, 0);
  // The question goes to standard error without a newline, so "rdm: aborted" follows on the same
  // line.
  const std::string prompt = "Permanently delete Doomed and its folder at " + path + "? [y/N] ";
  // Anything but a plain yes counts as no: longer text, a y after a space, an empty line, and the
  // end of input, which the empty string stands for. The upper-case YES further down is accepted.
  for (const char* answer : {"n\n", "yes please\n", " y\n", "", "\n"}) {
    SCOPED_TRACE(answer);
    Result r = user.kelvane({"delete", path}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prompt + "rdm: aborted\n");
    EXPECT_TRUE(MountPointProbe::isMountPoint(path));
    EXPECT_EQ(registry()["volumes"].size(), 1u);
  }
  // The sync container goes with the volume.
  const std::string id = registry()["volumes"][0]["id"];
  // The volume was created without saving, so the test makes the container itself, named after the
  // folder and the volume's id, to give the delete something to remove.
  const fs::path container = user.dataHome() / "Kelvane" / "sync" / ("Doomed-" + id);
  fs::create_directories(container / "latest-content");
  if (testUser) {
    for (const fs::path& p : {container.parent_path(), container, container / "latest-content"}) {
      ASSERT_EQ(::chown(p.c_str(), testUser->uid, testUser->gid), 0);
    }
  }

  Result yes = user.kelvane({"delete", path}, "YES\n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.err, prompt);
  EXPECT_EQ(yes.out, "deleted Doomed (" + path + ")\n");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(container));
  EXPECT_EQ(registry()["volumes"], json::array());

  // --force asks nothing; a missing folder is no failure.
  ASSERT_EQ(user.kelvane({"create", "~/Gone", "-s", "8m"}).status, 0);
  ASSERT_EQ(user.kelvane({"unmount", "~/Gone"}).status, 0);
  // remove takes only an empty directory; it works here because the unmounted RAM disk left
  // nothing in the folder beneath.
  fs::remove(user.home() / "Gone");
  // The n on standard input would abort the delete if it were read as an answer, so success proves
  // that no question was asked.
  Result forced = user.kelvane({"delete", "--force", "~/Gone"}, "n\n");
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.err, "");
  EXPECT_EQ(forced.out, "deleted Gone (" + home() + "/Gone)\n");
}

TEST_P(CommandsTest, TrashMovesTheFolderIntoTheUsersTrash) {
  ASSERT_EQ(user.kelvane({"create", "~/Old", "-s", "8m"}).status, 0);
  testing::writeTextFile(user.home() / "Old" / "lost.txt", "in RAM only");
  Result r = user.kelvane({"trash", "ramdisk://Old"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "trashed Old (" + home() + "/Old)\n");
  EXPECT_FALSE(fs::exists(user.home() / "Old"));
  const fs::path trash = user.dataHome() / "Trash";
  EXPECT_TRUE(fs::is_directory(trash / "files" / "Old"));
  EXPECT_FALSE(fs::exists(trash / "files" / "Old" / "lost.txt"));  // the RAM disk's, discarded
  // The desktop trash layout pairs files/Old with info/Old.trashinfo, whose Path line tells a file
  // manager where to restore the folder.
  const std::string info = testing::readTextFile(trash / "info" / "Old.trashinfo");
  EXPECT_NE(info.find("Path=" + home() + "/Old\n"), std::string::npos) << info;
  EXPECT_EQ(registry()["volumes"], json::array());

  ASSERT_EQ(user.kelvane({"create", "~/Absent", "-s", "8m"}).status, 0);
  ASSERT_EQ(user.kelvane({"unmount", "~/Absent"}).status, 0);
  fs::remove(user.home() / "Absent");
  EXPECT_EQ(user.kelvane({"trash", "~/Absent"}).out, "trashed Absent (folder already absent)\n");
}

TEST_P(CommandsTest, EveryEntryWithTheIdIsUnregistered) {
  // Both entries are the same text, so they share id and path. The volume was never mounted and
  // its folder was never made, so the command has only registrations to remove; taking out just
  // the first match would leave one behind.
  const std::string record = R"({"id": "00000000-0000-0000-0000-0000000000AA", "mountPath": ")" +
                             home() + R"(/Twice", "size": {"value": 8, "unit": "MB"},
      "options": {"mountAtLaunch": false, "saveToDiskOnUnmount": true, "nobrowse": true,
      "disableSpotlight": false, "disableFSEvents": false, "periodicSyncEnabled": false,
      "periodicSyncIntervalMinutes": 15, "syncUpdateModtimeOnDestination": true,
      "syncUseChecksum": true}})";
  user.writeRegistry(R"({"version": 1, "volumes": [)" + record + ", " + record + "]}");
  if (testUser) {
    // The command has to save the registry, which needs write permission on its folder, as the
    // test user.
    ASSERT_EQ(::chown(user.registryFile().parent_path().c_str(), testUser->uid, testUser->gid), 0);
  }
  Result r = user.kelvane({"delete-keep-folder", "~/Twice"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(registry()["volumes"], json::array());
}

// Root's kelvane takes nothing into root's RAM disk that another user could
// have put in the folder: a folder of another user's, or one in such a
// folder, is refused, naming the owner, unless root asked for it at create;
// then what that user plants comes back as it was, a link as a link.
// Root's volume over a folder of another user's, allowed: that user may
// swap a folder above it for a link while root's copy starts, or plant a
// link in the folder while root copies into it. Root's copies go by the
// folder they opened and follow no link in it: nothing of root's comes in,
// and nothing goes out to a folder of root's.
TEST_P(CommandsTest, RootsCopiesStayInsideAnotherUsersFolder) {
  if (asUnprivileged()) GTEST_SKIP() << "root's copies";
  const TestUser other;
  const fs::path above = user.home() / "svc" / "a", theirs = above / "cache";
  fs::create_directories(theirs);
  for (const fs::path& folder : {above.parent_path(), above, theirs}) {
    ASSERT_EQ(::chown(folder.c_str(), other.uid, other.gid), 0);
  }
  // Root's folder of the same name, which a link in place of `above` leads to.
  const fs::path rootside = user.home() / "rootside";
  fs::create_directories(rootside / "cache");
  fs::permissions(rootside / "cache", fs::perms(0700));
  testing::writeTextFile(rootside / "cache" / "secret.txt", "root's\n");
  const fs::path control = useRCloneWrapper(R"(
dst=$3
if [ -e $c/swap ] && [ ! -e $c/swapped ]; then
  touch $c/swapped
  mv )" + above.string() + " " + above.string() +
                                            ".real && ln -s " + rootside.string() + " " +
                                            above.string() + R"(
  /usr/bin/rclone "$@"; rc=$?
  rm )" + above.string() + " && mv " + above.string() +
                                            ".real " + above.string() + R"(
  exit $rc
fi
if [ -e $c/plant ]; then
  case "$dst" in *Kelvane/sync*) ;; *) rm -rf "$dst/d"; ln -s )" +
                                            (rootside / "cache").string() + R"( "$dst/d" ;; esac
fi
if [ -e $c/rename-beneath ]; then
  case "$2" in *latest-content/snapshot/)
    /usr/bin/rclone "$@"; rc=$?
    mv "$3/secret" "$3/hers"; mv "$3/secret2" "$3/pub"
    exit $rc ;;
  esac
fi
if [ -e $c/swap-parent ] && [ ! -e $c/swapped-parent ] && [ -d "$2/topZ" ]; then
  case "$dst" in *Kelvane/sync*)
    touch $c/swapped-parent
    mv "$2/top" "$2/top.root"; mv "$2/topZ" "$2/top"
    /usr/bin/rclone "$@"; rc=$?
    mv "$2/top" "$2/topZ"; mv "$2/top.root" "$2/top"
    exit $rc ;;
  esac
fi
if [ -e $c/swap-after ] && [ ! -e $c/swapped-after ]; then
  case "$dst" in *Kelvane/sync*)
    touch $c/swapped-after
    /usr/bin/rclone "$@"; rc=$?
    mv "$2/key" "$2/key.root"; echo hers > "$2/key"; chmod 0666 "$2/key"
    chown )" + std::to_string(other.uid) + R"( "$2/key"
    exit $rc ;;
  esac
fi
exec /usr/bin/rclone "$@"
)");
  ASSERT_EQ(user.kelvane({"create", theirs.string(), "-s", "8M", "--save-on-unmount",
                          "--allow-other-owner"})
                .status,
            0);
  fs::create_directory(theirs / "d");
  testing::writeTextFile(theirs / "d" / "authorized_keys", "theirs\n");
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);

  // A folder above swapped for a link while the copy before the mount runs.
  testing::writeTextFile(control / "swap", "");
  const Result mounted = user.kelvane({"mount", theirs.string()});
  EXPECT_TRUE(fs::exists(control / "swapped"));
  EXPECT_FALSE(fs::exists(theirs / "secret.txt")) << mounted.err;
  if (mounted.status == 0) {
    EXPECT_EQ(testing::readTextFile(theirs / "d" / "authorized_keys"), "theirs\n");
    ASSERT_EQ(user.kelvane({"unmount", "--skip-save", theirs.string()}).status, 0);
  }
  fs::remove(control / "swap");

  // A link planted in the folder while the save copies into it.
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  testing::writeTextFile(theirs / "d" / "authorized_keys", "written by root's volume\n");
  testing::writeTextFile(control / "plant", "");
  user.kelvane({"unmount", theirs.string()});
  fs::remove(control / "plant");
  EXPECT_FALSE(fs::exists(rootside / "cache" / "authorized_keys"));
  EXPECT_EQ(testing::readTextFile(rootside / "cache" / "secret.txt"), "root's\n");
  user.kelvane({"unmount", "--skip-save", theirs.string()});

  // Root's file in the folder swapped for one of the other user's after
  // the copy read it: the copy of root's content never takes her file's
  // owner or mode; copied again, hers is hers at its name, and root's,
  // renamed by her, no longer the very copy the save left there, stays out.
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  testing::writeTextFile(theirs / "key", "root's key\n");
  ASSERT_EQ(::chmod((theirs / "key").c_str(), 0600), 0);
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  testing::writeTextFile(control / "swap-after", "");
  const Result again = user.kelvane({"mount", theirs.string()});
  fs::remove(control / "swap-after");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::exists(control / "swapped-after"));
  EXPECT_FALSE(fs::exists(theirs / "key.root"));
  EXPECT_EQ(testing::readTextFile(theirs / "key"), "hers\n");
  EXPECT_EQ(ownerOf(theirs / "key"), other.uid);
  fs::remove(theirs / "key");

  // Her file, root's public one and root's secrets in root's RAM disk. In
  // her folder, where she may rename them, root's copies stay closed, so
  // that a secret given another one's name is still root's alone; the
  // restore gives each its own owner and mode again.
  const std::pair<const char*, std::pair<uid_t, mode_t>> files[] = {
      {"hers", {other.uid, 0644}},
      {"pub", {0, 0644}},
      {"secret", {0, 0600}},
      {"secret2", {0, 0600}},
  };
  for (const auto& [name, how] : files) {
    testing::writeTextFile(theirs / name, name);
    ASSERT_EQ(::chown((theirs / name).c_str(), how.first, how.first), 0);
    ASSERT_EQ(::chmod((theirs / name).c_str(), how.second), 0);
  }
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  for (const auto& [name, how] : files) {
    struct stat status {};
    ASSERT_EQ(::lstat((theirs / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, how.first) << name;
    EXPECT_EQ(status.st_mode & 07777, how.second) << name;
  }
  testing::writeTextFile(control / "rename-beneath", "");
  const Result renamed = user.kelvane({"unmount", theirs.string()});
  fs::remove(control / "rename-beneath");
  EXPECT_EQ(renamed.status, 0) << renamed.err;
  for (const char* name : {"hers", "pub"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((theirs / name).c_str(), &status), 0);
    EXPECT_TRUE(testing::readTextFile(theirs / name).starts_with("secret")) << name;
    EXPECT_EQ(status.st_uid, 0u) << name;
    EXPECT_EQ(status.st_mode & 077, 0u) << name;
  }

  // While it is unmounted she renames root's closed copies in her folder
  // to names whose last save holds an entry like them: a decoy of hers of
  // the same size and time, or another of root's with a more open mode.
  // The restore takes no owner or mode from a name: what she renamed is no
  // longer the copy the save left there, and stays out.
  for (const fs::path& p : {theirs / "hers", theirs / "pub"}) fs::remove(p);
  const auto make = [&](const fs::path& p, const std::string& text, uid_t owner, mode_t mode) {
    testing::writeTextFile(p, text);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const auto folder = [&](const fs::path& p, uid_t owner, mode_t mode) {
    fs::create_directory(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  make(theirs / "secret", "TOPSECRET", 0, 0600);
  make(theirs / "decoy", "xxxxxxxxx", other.uid, 0644);
  folder(theirs / "keys", 0, 0700);
  make(theirs / "keys" / "key", "KEYKEYKEY", 0, 0600);
  folder(theirs / "mine", other.uid, 0755);
  make(theirs / "mine" / "key", "xxxxxxxxx", other.uid, 0644);
  folder(theirs / "private", 0, 0700);
  make(theirs / "private" / "note", "private", 0, 0644);
  folder(theirs / "public", 0, 0755);
  make(theirs / "public" / "note", "public!", 0, 0644);
  // Her decoys take the times of root's files, as `touch -d` lets her.
  for (const auto& [decoy, model] : {std::pair{theirs / "decoy", theirs / "secret"},
                                     std::pair{theirs / "mine" / "key", theirs / "keys" / "key"}}) {
    struct stat times {};
    ASSERT_EQ(::lstat(model.c_str(), &times), 0);
    const struct timespec both[2] = {times.st_atim, times.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, decoy.c_str(), both, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  const auto swap = [&](const char* a, const char* b) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (theirs / a).c_str(), AT_FDCWD, (theirs / b).c_str(),
                          RENAME_EXCHANGE),
              0);
  };
  swap("secret", "decoy");
  swap("keys", "mine");
  swap("private", "public");
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  // (Her files and folders in root's RAM disk have closed copies in her
  // folder too, root's: exchanged, they are no more hers than root's.)
  for (const char* renamed : {"secret", "decoy", "keys", "mine", "private", "public"}) {
    EXPECT_FALSE(fs::exists(theirs / renamed)) << renamed;
  }

  // Her folder exchanged for one of root's while the restore's copy reads
  // it, and back before the copy ends: what the copy took from hers never
  // becomes root's, and root's file comes back as it was.
  folder(theirs / "top", 0, 0755);
  make(theirs / "top" / "g", "ROOT CONF", 0, 0644);
  folder(theirs / "topZ", other.uid, 0755);
  make(theirs / "topZ" / "g", "HERS CONF", other.uid, 0644);
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  testing::writeTextFile(control / "swap-parent", "");
  const Result exchanged = user.kelvane({"mount", theirs.string()});
  fs::remove(control / "swap-parent");
  EXPECT_TRUE(fs::exists(control / "swapped-parent"));
  ASSERT_EQ(exchanged.status, 0) << exchanged.err;
  for (const auto& [path, text, owner] :
       {std::tuple{theirs / "top" / "g", "ROOT CONF", uid_t{0}},
        std::tuple{theirs / "topZ" / "g", "HERS CONF", other.uid}}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(testing::readTextFile(path), text);
    EXPECT_EQ(ownerOf(path), owner);
  }

  // Her folder in her folder, and so in root's RAM disk: the save leaves
  // the copies of her files there closed, root's. Renamed, to another name
  // or over a file of root's, such a copy never comes back as root's.
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  folder(theirs / "d", other.uid, 0755);  // in her folder, and so in the RAM disk
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  make(theirs / "d" / "x", "#!/bin/sh\necho hers\n", other.uid, 0755);
  make(theirs / "d" / "x2", "#!/bin/sh\necho hers too\n", other.uid, 0755);
  make(theirs / "run.sh", "#!/bin/sh\necho root's\n", 0, 0755);
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  ASSERT_EQ(ownerOf(theirs / "d" / "x"), 0u);  // the closed copy
  fs::rename(theirs / "d" / "x", theirs / "d" / "y");
  fs::rename(theirs / "d" / "x2", theirs / "run.sh");
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  for (const fs::path& p : {theirs / "d" / "y", theirs / "run.sh"}) {
    EXPECT_TRUE(!fs::exists(p) || ownerOf(p) != 0) << p;
  }

  // Nor one she kept elsewhere while root's RAM disk was empty, and so its
  // last save, and then brought back: an empty save proves nothing of her
  // folder's root-owned entries.
  make(theirs / "d" / "evil", "#!/bin/sh\necho hers\n", other.uid, 0755);
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  ASSERT_EQ(ownerOf(theirs / "d" / "evil"), 0u);  // the closed copy
  const fs::path stash = theirs.parent_path() / "stash";
  fs::rename(theirs / "d" / "evil", stash);
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  for (const auto& entry : fs::directory_iterator(theirs)) fs::remove_all(entry.path());
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  fs::rename(stash, theirs / "evil");
  ASSERT_EQ(user.kelvane({"mount", theirs.string()}).status, 0);
  EXPECT_FALSE(fs::exists(theirs / "evil"));
}

// Something else mounted at the path of a volume whose RAM disk is not
// there (another user's RAM disk on a folder made again where a cleaned
// /tmp had one; a user's RAM disk on her folder that root's volume
// covers): no command takes it for the volume's RAM disk, copies from or
// into it, freezes, unmounts or removes it.
TEST_P(CommandsTest, AnotherMountAtTheVolumesPathIsNeverTakenForItsRAMDisk) {
  const TestUser other(asUnprivileged() ? "kelvane-e2e2" : "kelvane-e2e");
  const std::string path = home() + "/Kept";
  ASSERT_EQ(
      user.kelvane({"create", path, "-s", "8M", "--save-on-unmount", "--mount-at-launch"}).status,
      0);
  testing::writeTextFile(fs::path(path) / "mine", "mine\n");
  ASSERT_EQ(::chown((fs::path(path) / "mine").c_str(), uid(), testUser ? testUser->gid : 0), 0);
  ASSERT_EQ(user.kelvane({"unmount", path}).status, 0);

  struct Mount {
    std::string what, options;
  };
  std::vector<Mount> mounts = {{"another user's RAM disk", "uid=" + std::to_string(other.uid)}};
  if (asUnprivileged()) mounts.push_back({"root's RAM disk", "mode=0777"});
  const std::string refused = "': what is mounted at " + path + " is not its RAM disk";
  for (const Mount& m : mounts) {
    SCOPED_TRACE(m.what);
    ASSERT_EQ(::mount("kelvane", path.c_str(), "tmpfs", 0, m.options.c_str()), 0);
    testing::writeTextFile(fs::path(path) / "planted", "planted\n");
    struct Command {
      std::vector<std::string> arguments;
      int status;
    };
    const Command commands[] = {
        {{"sync", path}, 1},
        {{"mount", path}, 1},
        {{"mount", "--at-launch"}, 1},
        {{"unmount", path}, 1},
        {{"unmount", "--all"}, 0},
        {{"sync", "--due"}, 0},
        {{"delete", "--force", path}, 1},
        {{"trash", "--force", path}, 1},
    };
    for (const Command& c : commands) {
      const Result result = user.kelvane(c.arguments);
      EXPECT_EQ(result.status, c.status)
          << c.arguments[0] << " " << c.arguments[1] << ": " << result.err;
      if (c.status != 0) {
        EXPECT_NE(result.err.find(refused), std::string::npos) << c.arguments[0] << result.err;
      }
      // Still mounted there, and writable.
      const std::string options = mountOptionsAt(path);
      EXPECT_TRUE(options.starts_with("rw") && options.find(" rw,") != std::string::npos)
          << options;
    }
    const Result listed = user.kelvane({"list", "--all"});
    EXPECT_NE(listed.out.find("unmounted"), std::string::npos) << listed.out;
    EXPECT_EQ(testing::readTextFile(fs::path(path) / "planted"), "planted\n");
    EXPECT_FALSE(fs::exists(fs::path(path) / "mine"));  // nothing restored into it
    ASSERT_EQ(::umount(path.c_str()), 0);
  }
  // The volume and its save are as they were.
  const Result mounted = user.kelvane({"mount", path});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(testing::readTextFile(fs::path(path) / "mine"), "mine\n");
  EXPECT_FALSE(fs::exists(fs::path(path) / "planted"));
  ASSERT_EQ(user.kelvane({"unmount", "--skip-save", path}).status, 0);
}

// A user's folder in a shared sticky folder goes (a /tmp cleaned at boot)
// and another user makes one of his at its name: her mount refuses it
// before anything is copied, whether her last save reached the folder or
// is still pending, and her snapshot keeps what she saved, not his files.
TEST_P(CommandsTest, AFolderAnotherUserMadeWhereHersWasIsNeverCopied) {
  if (!asUnprivileged()) GTEST_SKIP() << "root's rule is its own (--allow-other-owner)";
  const TestUser other("kelvane-e2e2");
  const fs::path shared = user.home() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path path = shared / "Work";
  const auto container = [&] {
    return user.dataHome() / "Kelvane" / "sync" /
           ("Work-" + registry()["volumes"][0]["id"].get<std::string>()) / "latest-content" /
           "snapshot";
  };
  ASSERT_EQ(user.kelvane({"create", path.string(), "-s", "8M", "--save-on-unmount"}).status, 0);
  for (const char* lastSave : {"unmount", "sync, then a power cut"}) {
    SCOPED_TRACE(lastSave);
    const bool pending = std::string(lastSave) != "unmount";
    testing::writeTextFile(path / "mine", "mine\n");
    ASSERT_EQ(::chown((path / "mine").c_str(), uid(), testUser->gid), 0);
    if (!pending) {
      ASSERT_EQ(user.kelvane({"unmount", path.string()}).status, 0);
    } else {  // mounted again by the round before
      ASSERT_EQ(user.kelvane({"sync", path.string()}).status, 0);
      ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH), 0);
    }
    fs::remove_all(path);
    fs::create_directory(path);
    testing::writeTextFile(path / ".profile", "his\n");
    for (const fs::path& p : {path, path / ".profile"}) {
      ASSERT_EQ(::chown(p.c_str(), other.uid, other.gid), 0);
    }
    fs::permissions(path, fs::perms(0777));  // anyone may write in it
    const Result refused = user.kelvane({"mount", path.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "rdm: '" + path.string() + "' belongs to user " + other.name + " (uid " +
                               std::to_string(other.uid) + "), not to you; nothing was mounted\n");
    EXPECT_FALSE(fs::exists(container() / ".profile"));
    EXPECT_EQ(testing::readTextFile(container() / "mine"), "mine\n");
    if (pending) {
      // Nor does delete-keep-folder bring his folder "up to date" with hers.
      const Result kept = user.kelvane({"delete-keep-folder", path.string()});
      EXPECT_EQ(kept.status, 6);  // its copy refused
      EXPECT_NE(kept.err.find(path.string() + " belongs to user " + other.name), std::string::npos)
          << kept.err;
      EXPECT_NE(kept.err.find("nothing was deleted"), std::string::npos) << kept.err;
      EXPECT_FALSE(fs::exists(path / "mine"));
    }
    // With the folder gone, the save that reached it went with it; one
    // still pending is the only copy, and comes back.
    fs::remove_all(path);
    const Result mounted = user.kelvane({"mount", path.string()});
    ASSERT_EQ(mounted.status, 0) << mounted.err;
    EXPECT_EQ(fs::exists(path / "mine"), pending);
    EXPECT_FALSE(fs::exists(path / ".profile"));
  }
  EXPECT_EQ(user.kelvane({"unmount", "--skip-save", path.string()}).status, 0);
}

// Her volume in a folder another user may rename in (not sticky): from a
// namespace of his, made before her RAM disk was mounted (where nothing
// covers her folder), he swaps a folder of his in for hers as one of her
// copies starts, and back as it ends. Her copies go by the folders they
// opened: none reads his folder or writes into it, and what she saved is
// what comes back.
TEST_P(CommandsTest, AnotherUsersRenamesLeadNoneOfHerCopiesToHisFolder) {
  if (!asUnprivileged()) GTEST_SKIP() << "root's copies have views of their own";
  const TestUser other("kelvane-e2e2");
  const fs::path shared = user.home() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0777));
  const fs::path path = shared / "Work", his = shared / "his";
  fs::create_directory(his);
  testing::writeTextFile(his / "planted", "his\n");
  fs::permissions(his, fs::perms(0777));
  giveTo(his, &other);
  const fs::path control = useRCloneWrapper(R"SH(
n=$(cat $c/count 2>/dev/null || echo 0); n=$((n+1)); echo $n > $c/count
if [ "$n" = "$(cat $c/at 2>/dev/null)" ]; then
  touch $c/swap; while [ ! -e $c/swapped ]; do sleep 0.02; done
  /usr/bin/rclone "$@"; rc=$?
  touch $c/back; while [ ! -e $c/back-done ]; do sleep 0.02; done
  exit $rc
fi
exec /usr/bin/rclone "$@"
)SH");
  const std::string c = control.string();
  UserProcess attacker(&other,
                       "exec unshare -Urm sh -c 'touch " + c +
                           "/ready; while :; do "
                           "if [ -e " +
                           c + "/swap ] && [ ! -e " + c +
                           "/swapped ]; then "
                           "mv Work away && mv his Work; touch " +
                           c +
                           "/swapped; fi; "
                           "if [ -e " +
                           c + "/back ] && [ ! -e " + c +
                           "/back-done ]; then "
                           "mv Work his && mv away Work; touch " +
                           c +
                           "/back-done; fi; "
                           "sleep 0.02; done'",
                       shared);
  while (!fs::exists(control / "ready")) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_EQ(user.kelvane({"create", path.string(), "-s", "8M", "--save-on-unmount"}).status, 0);
  testing::writeTextFile(path / "mine", "mine\n");
  ASSERT_EQ(::chown((path / "mine").c_str(), uid(), testUser->gid), 0);
  struct Case {
    const char* what;
    std::vector<std::string> command;
    int at;  // the copy that is swapped
  };
  const Case cases[] = {
      {"a sync's copy of the RAM disk", {"sync", path.string()}, 1},
      {"an unmount's copy of the RAM disk", {"unmount", path.string()}, 1},
      {"a mount's refresh from the folder", {"mount", path.string()}, 1},
      {"a sync after it", {"sync", path.string()}, 1},
      {"an unmount's copy into the folder", {"unmount", path.string()}, 2},
      {"a mount's restore into the RAM disk", {"mount", path.string()}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const char* name : {"count", "swap", "swapped", "back", "back-done"}) {
      fs::remove(control / name);
    }
    testing::writeTextFile(control / "at", std::to_string(k.at));
    const Result r = user.kelvane(k.command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(control / "back-done"));  // the swap happened
    // His folder is as he left it, and nothing of his reached her.
    EXPECT_EQ(testing::readTextFile(his / "planted"), "his\n");
    EXPECT_FALSE(fs::exists(his / "mine"));
    EXPECT_FALSE(fs::exists(path / "planted"));
    EXPECT_EQ(testing::readTextFile(path / "mine"), "mine\n");
  }
  attacker.stop();
  EXPECT_EQ(user.kelvane({"unmount", "--skip-save", path.string()}).status, 0);
}

// Two of her volumes' folders swapped while mounted (from a namespace made
// before the mounts, where nothing covers them): each path now leads to the
// other's RAM disk, which is hers too. No command takes either for the
// other's: a sync would save the wrong RAM disk over a snapshot, an
// unmount without save would discard the other's content.
TEST_P(CommandsTest, SwappedVolumesAreNeverTakenForEachOther) {
  const fs::path saved = user.home() / "Saved", scratch = user.home() / "Scratch";
  const fs::path control = user.root() / "swap-control";
  fs::create_directory(control);
  fs::permissions(control, fs::perms(0777));
  const std::string c = control.string();
  UserProcess swapper(testUser.get(),
                      "exec unshare -Urm sh -c 'touch " + c + "/ready; while [ ! -e " + c +
                          "/swap ]; do sleep 0.02; done; mv Saved x && mv Scratch Saved && mv x "
                          "Scratch && touch " +
                          c + "/swapped; sleep 600'",
                      user.home());
  while (!fs::exists(control / "ready")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(user.kelvane({"create", saved.string(), "-s", "8M", "--save-on-unmount"}).status, 0);
  ASSERT_EQ(user.kelvane({"create", scratch.string(), "-s", "8M"}).status, 0);
  testing::writeTextFile(saved / "kept", "kept\n");
  ASSERT_EQ(::chown((saved / "kept").c_str(), uid(), testUser ? testUser->gid : 0), 0);
  ASSERT_EQ(user.kelvane({"sync", saved.string()}).status, 0);
  testing::writeTextFile(control / "swap", "");
  while (!fs::exists(control / "swapped")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(scratch / "kept"));  // each path leads to the other's RAM disk now
  const std::string refused = "is not its RAM disk";
  for (const std::vector<std::string>& command : {std::vector<std::string>{"sync", saved.string()},
                                                  {"unmount", "--skip-save", scratch.string()},
                                                  {"unmount", saved.string()},
                                                  {"delete", "--force", scratch.string()}}) {
    const Result r = user.kelvane(command);
    EXPECT_EQ(r.status, 1) << command[0] << " " << command.back() << ": " << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
  }
  EXPECT_EQ(testing::readTextFile(scratch / "kept"), "kept\n");  // still mounted, unchanged
  swapper.stop();  // the namespace goes; her RAM disks stay where they went
  ASSERT_EQ(::umount2(saved.c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::umount2(scratch.c_str(), MNT_DETACH), 0);
}

// Root's volume (over a folder of hers, or over root's own) holds a folder
// of hers with a file of hers and one of root's, of the same size and
// time, and a file she made there herself. An unmount and a mount leave
// each with its owner and mode (the save leaves closed copies of them in
// the folder beneath); and when she exchanges the two names while a sync
// copies them, and back once it has, neither file's bytes take the other's
// owner.
TEST_P(CommandsTest, HerFolderInRootsRAMDiskKeepsWhoseEachFileIs) {
  if (asUnprivileged()) GTEST_SKIP() << "root's copies";
  const TestUser other;
  const fs::path control = useRCloneWrapper(R"SH(
if [ -e $c/exchange ] && [ ! -e $c/exchanged ]; then
  case "$3" in *Kelvane/sync*)
    touch $c/exchanged; d="$2/S"
    mv "$d/herfile" "$d/t"; mv "$d/rootfile" "$d/herfile"; mv "$d/t" "$d/rootfile"
    /usr/bin/rclone "$@"; rc=$?
    mv "$d/herfile" "$d/t"; mv "$d/rootfile" "$d/herfile"; mv "$d/t" "$d/rootfile"
    exit $rc ;;
  esac
fi
exec /usr/bin/rclone "$@"
)SH");
  for (const bool overHers : {true, false}) {
    SCOPED_TRACE(overHers ? "over her folder" : "over root's own folder");
    const fs::path volume = user.home() / (overHers ? "svc" : "roots") / "cache";
    fs::create_directories(volume);
    if (overHers) {
      ASSERT_EQ(::chown(volume.parent_path().c_str(), other.uid, other.gid), 0);
      ASSERT_EQ(::chown(volume.c_str(), other.uid, other.gid), 0);
    }
    std::vector<std::string> create = {"create", volume.string(), "-s", "8M", "--save-on-unmount"};
    if (overHers) create.push_back("--allow-other-owner");
    ASSERT_EQ(user.kelvane(create).status, 0);
    const fs::path folder = volume / "S";
    fs::create_directory(folder);
    testing::writeTextFile(folder / "herfile", "her bytes\n");
    testing::writeTextFile(folder / "rootfile", "root's ok\n");
    std::vector<std::string> madeByHer;  // files of hers, 0644, each new to the next copy
    const auto makeHers = [&](const std::string& name) {
      testing::writeTextFile(folder / name, "hers: " + name + "\n");
      ASSERT_EQ(::chown((folder / name).c_str(), other.uid, other.gid), 0);
      ASSERT_EQ(::chmod((folder / name).c_str(), 0644), 0);
      madeByHer.push_back(name);
    };
    for (const fs::path& p : {folder, folder / "herfile"}) {
      ASSERT_EQ(::chown(p.c_str(), other.uid, other.gid), 0);
    }
    makeHers("made at first");
    ASSERT_EQ(::chmod((folder / "rootfile").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((folder / "herfile").c_str(), 0600), 0);
    struct timespec same[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "herfile").c_str(), same, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "rootfile").c_str(), same, 0), 0);
    const auto expectEachWhose = [&] {
      EXPECT_EQ(testing::readTextFile(folder / "herfile"), "her bytes\n");
      EXPECT_EQ(ownerOf(folder / "herfile"), other.uid);
      EXPECT_EQ(testing::readTextFile(folder / "rootfile"), "root's ok\n");
      EXPECT_EQ(ownerOf(folder / "rootfile"), 0u);
      for (const std::string& name : madeByHer) {
        EXPECT_EQ(ownerOf(folder / name), other.uid) << name;
        struct stat status {};
        ASSERT_EQ(::stat((folder / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
      }
    };
    // Twice: the second copy into the folder beneath finds her folder
    // there, hers, from the first, and a file she made since goes into it.
    for (const char* cycle : {"a first unmount and mount", "a second one"}) {
      SCOPED_TRACE(cycle);
      ASSERT_EQ(user.kelvane({"unmount", volume.string()}).status, 0);
      const Result mounted = user.kelvane({"mount", volume.string()});
      ASSERT_EQ(mounted.status, 0) << mounted.err;
      expectEachWhose();
      // A new file, which the next copy into the folder beneath makes there.
      makeHers(std::string("made after ") + cycle);
    }
    {
      SCOPED_TRACE("names exchanged while a sync copies them");
      fs::remove(control / "exchanged");
      testing::writeTextFile(control / "exchange", "");
      const Result synced = user.kelvane({"sync", volume.string()});
      EXPECT_TRUE(fs::exists(control / "exchanged"));
      ASSERT_EQ(synced.status, 0) << synced.err;
      fs::remove(control / "exchange");
      ASSERT_EQ(user.kelvane({"unmount", "--skip-save", volume.string()}).status, 0);
      const Result mounted = user.kelvane({"mount", volume.string()});
      ASSERT_EQ(mounted.status, 0) << mounted.err;
      expectEachWhose();
    }
    EXPECT_EQ(user.kelvane({"unmount", "--skip-save", volume.string()}).status, 0);
  }
}

// One volume unmounted (its record gone with its RAM disk), another
// mounted, and the folders above them exchanged (anyone who may rename
// there can): the unmounted one's path now leads to the other's RAM disk,
// which is the user's too. It is not taken for the unmounted one's.
TEST_P(CommandsTest, AnotherVolumesRAMDiskMovedToAPathIsNotItsVolumes) {
  const fs::path above = user.home() / "above";
  fs::create_directories(above / "p");
  fs::create_directories(above / "q");
  giveTo(above, testUser.get());
  const fs::path unmounted = above / "p" / "vol", mounted = above / "q" / "vol";
  ASSERT_EQ(user.kelvane({"create", unmounted.string(), "-s", "8M", "--save-on-unmount"}).status,
            0);
  ASSERT_EQ(user.kelvane({"unmount", unmounted.string()}).status, 0);
  ASSERT_EQ(user.kelvane({"create", mounted.string(), "-s", "8M"}).status, 0);
  testing::writeTextFile(mounted / "unsaved", "unsaved\n");
  fs::rename(above / "p", above / "x");
  fs::rename(above / "q", above / "p");
  fs::rename(above / "x", above / "q");
  ASSERT_TRUE(fs::exists(unmounted / "unsaved"));  // the other's RAM disk, at this path now
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"sync", unmounted.string()},
        {"unmount", unmounted.string()},
        {"delete", "--force", unmounted.string()}}) {
    const Result r = user.kelvane(command);
    EXPECT_EQ(r.status, 1) << command[0] << ": " << r.err;
  }
  EXPECT_EQ(testing::readTextFile(unmounted / "unsaved"), "unsaved\n");  // still mounted there
  EXPECT_EQ(registry()["volumes"].size(), 2u);
}

TEST_P(CommandsTest, RootMountsOverAnotherUsersFolderOnlyWhenAsked) {
  if (asUnprivileged()) GTEST_SKIP() << "root's rule";
  const TestUser other;
  const std::string who = "user " + other.name + " (uid " + std::to_string(other.uid) + ")";
  const fs::path theirs = user.home() / "theirs";
  const fs::path inTheirs = user.home() / "theirs too" / "roots";
  const fs::path team = user.home() / "team";
  fs::create_directories(theirs);
  fs::create_directories(inTheirs);
  fs::create_directories(team / "cache");
  ASSERT_EQ(::chown(theirs.c_str(), other.uid, other.gid), 0);
  ASSERT_EQ(::chown(inTheirs.parent_path().c_str(), other.uid, other.gid), 0);
  // Root's, but the group may rename in it: not sticky, as /tmp is.
  ASSERT_EQ(::chown(team.c_str(), 0, other.gid), 0);
  fs::permissions(team, fs::perms(0775));
  const fs::path link = user.home() / "link";
  fs::create_directory_symlink(theirs, link);
  const std::string group =
      "the members of group " + other.name + " (gid " + std::to_string(other.gid) + ")";
  struct Row {
    fs::path folder;
    std::string refusal;
  };
  const std::string could =
      ", who could put anything into root's RAM disk there; to mount over "
      "it all the same, give --allow-other-owner\n";
  const Row rows[] = {
      {theirs, "'" + theirs.string() + "' belongs to " + who + could},
      {inTheirs, "'" + inTheirs.string() + "' lies in '" + inTheirs.parent_path().string() +
                     "', which belongs to " + who + could},
      {inTheirs / "new", "'" + (inTheirs / "new").string() + "' lies in '" +
                             inTheirs.parent_path().string() + "', which belongs to " + who +
                             could},
      {team / "cache", "'" + (team / "cache").string() + "' lies in '" + team.string() +
                           "', which may be written by " + group + could},
      // Root's link into a folder of theirs: nothing is made through it.
      {link / "new", "'" + (link / "new").string() + "' lies in '" + link.string() +
                         "', which is a symbolic link, which a RAM disk is never mounted "
                         "through; nothing was created\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const Result refused = user.kelvane({"create", row.folder.string(), "-s", "8M"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "rdm: " + row.refusal);
    EXPECT_FALSE(fs::exists(inTheirs / "new"));
    EXPECT_FALSE(fs::exists(theirs / "new"));
  }
  EXPECT_FALSE(fs::exists(user.registryFile()) && !registry()["volumes"].empty());

  Result made = user.kelvane(
      {"create", theirs.string(), "-s", "8M", "--save-on-unmount", "--allow-other-owner"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(user.kelvane({"unmount", theirs.string()}).status, 0);
  // What the user plants while it is not mounted (hers).
  testing::writeTextFile(theirs / "planted", "from " + other.name);
  fs::create_symlink("/etc/shadow", theirs / "shadow");
  for (const char* name : {"planted", "shadow"}) {
    ASSERT_EQ(::lchown((theirs / name).c_str(), other.uid, other.gid), 0);
  }
  const Result mounted = user.kelvane({"mount", theirs.string()});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  EXPECT_EQ(testing::readTextFile(theirs / "planted"), "from " + other.name);
  EXPECT_TRUE(fs::is_symlink(theirs / "shadow"));
  EXPECT_EQ(fs::read_symlink(theirs / "shadow"), "/etc/shadow");
  ASSERT_EQ(user.kelvane({"unmount", "--skip-save", theirs.string()}).status, 0);

  // A volume in a sticky folder whose folder went (a cleaned /tmp), and a
  // link of the user's in its place: root's mount makes nothing through it.
  const fs::path sticky = user.home() / "sticky";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms(01777));
  const fs::path gone = sticky / "vol" / "data";
  ASSERT_EQ(user.kelvane({"create", gone.string(), "-s", "8M"}).status, 0);
  ASSERT_EQ(user.kelvane({"unmount", gone.string()}).status, 0);
  fs::remove_all(sticky / "vol");
  const fs::path victim = user.home() / "victim";
  fs::create_directory(victim);
  fs::create_directory_symlink(victim, sticky / "vol");
  const Result through = user.kelvane({"mount", gone.string()});
  EXPECT_EQ(through.status, 1);
  EXPECT_NE(through.err.find("which is a symbolic link"), std::string::npos) << through.err;
  EXPECT_FALSE(fs::exists(victim / "data"));

  // The choice was for that user: the folder given to another one is
  // refused again.
  constexpr uid_t kNobodysUid = 54321;
  ASSERT_EQ(::chown(theirs.c_str(), kNobodysUid, other.gid), 0);
  const Result again = user.kelvane({"mount", theirs.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("' belongs to uid " + std::to_string(kNobodysUid) +
                           ", who could put anything into root's RAM disk there; nothing was "
                           "mounted (a volume created with --allow-other-owner for them may be)"),
            std::string::npos)
      << again.err;
  EXPECT_FALSE(MountPointProbe::isMountPoint(theirs.string()));
}

// Bool() runs each test twice: false as root, true as the unprivileged user. The suffix in the
// test name tells which run failed.
INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, CommandsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "user" : "root"; });

// Even root may not hide what the system runs on.
TEST(Commands, SystemFoldersAreReservedLocations) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper and its mounts need root";
  UserHome user;
  // Declared after the home it lives in, so it is destroyed first and the helper is gone before
  // its folder is.
  RunningHelper helper(user.root());
  user.useHelper(helper.socketPath());
  // Shows that the helper works, and leaves the one mount call in its log that the last check
  // counts on.
  ASSERT_EQ(user.kelvane({"create", "~/Kept", "-s", "8m"}).status, 0);
  const std::string before = testing::readTextFile(user.registryFile());
  for (const std::string path :
       {"/",        "/usr",  "/usr/local", "/proc",       "/sys/fs/cgroup",
        "/dev/shm", "/etc",  "/boot",      "/lib",        "/lib64",
        "/bin",     "/sbin", "/var",       "/var/lib",    "/var/lib/kelvane-e2e",
        "/home",    "/root", "/run",       "/run/user/0", "/run/lock"}) {
    SCOPED_TRACE(path);
    // Some of these paths are mount points on any Linux, such as /proc, and others may not exist
    // on a given machine. So the state before and after is compared instead of a fixed
    // expectation.
    const bool wasMounted = MountPointProbe::isMountPoint(path);
    const bool existed = fs::exists(path);
    Result r = user.kelvane({"create", path, "-s", "8m"});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "rdm: Cannot mount RAM disk at " + path +
                         ". This location is a system folder and cannot be used as a mount "
                         "point.\n");
    EXPECT_EQ(MountPointProbe::isMountPoint(path), wasMounted);
    EXPECT_EQ(fs::exists(path), existed);
    EXPECT_EQ(testing::readTextFile(user.registryFile()), before);
  }
  // The first and last positions agree only if the text occurs no more than once. A single refused
  // path passed on to the helper's mount would add a second occurrence and fail here.
  EXPECT_EQ(helper.log().find("mount called"), helper.log().rfind("mount called"))
      << "only ~/Kept reached the helper";
}

TEST(Commands, AReservedLocationEndsWithStatus4) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper and its mounts need root";
  UserHome user;
  const fs::path helperHome = user.root() / "helper-home";
  // The helper gets a home folder of its own, different from the user's, and the path below lies
  // in Library/Containers under it. The refusal therefore depends on the home the helper was
  // given.
  RunningHelper helper(user.root(), {}, RunningHelper::Start::ownSocket, helperHome.string());
  user.useHelper(helper.socketPath());
  const std::string path = (helperHome / "Library" / "Containers" / "x").string();
  Result r = user.kelvane({"create", path, "-s", "8m"});
  // The same status as for a system folder; only the message gives the different reason.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "rdm: Cannot mount RAM disk at " + path +
                       ". This location is reserved by macOS for app sandboxes and cannot be used "
                       "as a mount point.\n");
  EXPECT_FALSE(MountPointProbe::isMountPoint(path));
}

}  // namespace
}  // namespace kelvane::e2e
