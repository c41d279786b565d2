#include "platform/tree_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;  // nobody

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

uid_t ownerOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_uid;
}

// An entry made the same in both trees, as a copy would leave it (0644
// files, 0755 folders), with the source's mode set after.
struct Entry {
  const char* path;
  bool folder;
  mode_t source;    // the source's mode
  mode_t expected;  // the copy's, after copyModes
};

void make(const fs::path& root, const Entry& e, mode_t mode) {
  if (e.folder) {
    fs::create_directory(root / e.path);
  } else {
    testing::writeTextFile(root / e.path, "x");
  }
  ASSERT_EQ(::chmod((root / e.path).c_str(), mode), 0);
}

// Runs `check` in a child process as user nobody; fails when it fails.
void asNobody(const std::function<void()>& check) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
    check();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check as nobody failed";
}

TEST(TreeModes, TheCopyTakesItsSourcesPermissions) {
  const Entry entries[] = {
      {"secret", false, 0600, 0600},
      {"private", true, 0700, 0700},
      {"private/key", false, 0400, 0400},
      // A folder its owner may not write in still gets its content's modes.
      {"sealed", true, 0555, 0555},
      {"sealed/inner", false, 0640, 0640},
      {"sticky", true, 01777, 01777},
      {"program", false, 04755, 0755},   // no set-user-ID copy
      {"team", true, 02775, 02775},      // a folder's hands its group on
      {"tool", false, 02755, 0755},      // a file's would run with another group
      {".DS_Store", false, 0600, 0644},  // left out of copies: the copy's own
      {"kept", false, 0600, 0644},       // a copy that only adds left it
  };
  testing::TempDir temp;
  fs::create_directories(temp / "from");
  fs::create_directories(temp / "to");
  for (const Entry& e : entries) {
    make(temp / "from", e, e.folder ? 0755 : 0644);
    make(temp / "to", e, e.folder ? 0755 : 0644);
  }
  // Folders last, as they may close their content to writes.
  for (auto it = std::rbegin(entries); it != std::rend(entries); ++it) {
    ASSERT_EQ(::chmod((temp / "from" / it->path).c_str(), it->source), 0);
  }
  // Another kind at the same place is not the same entry.
  testing::writeTextFile(temp / "from" / "kind", "x");
  ::chmod((temp / "from" / "kind").c_str(), 0600);
  fs::create_directory(temp / "to" / "kind");

  ::chmod((temp / "from").c_str(), 0700);
  ::chmod((temp / "to").c_str(), 0755);
  // Changed after the copy began: perhaps not what it copied. Its mode is
  // left as it was, but it takes the owner the source has now.
  testing::writeTextFile(temp / "from" / "late", "x");
  testing::writeTextFile(temp / "to" / "late", "x");
  ModeCopy how{[](std::string_view name) { return name == ".DS_Store"; },
               [](const std::string& path) { return path == "kept"; },
               std::chrono::system_clock::now(), nullptr};
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the ctime clock's tick
  ASSERT_EQ(::chmod((temp / "from" / "late").c_str(), 0640), 0);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown((temp / "from" / "late").c_str(), kOther, kOther), 0);
  }
  copyModes(FolderBeneath(temp / "from"), FolderBeneath(temp / "to"), how);
  for (const Entry& e : entries) {
    EXPECT_EQ(modeOf(temp / "to" / e.path), e.expected) << e.path;
  }
  EXPECT_EQ(modeOf(temp / "to" / "kind"), 0755u);
  EXPECT_EQ(modeOf(temp / "to" / "late"), 0644u);
  if (asRoot) {
    EXPECT_EQ(ownerOf(temp / "to" / "late"), kOther);  // not left as made, root's
  }
  EXPECT_EQ(modeOf(temp / "to"), 0755u);            // the roots are left
  ::chmod((temp / "to" / "sealed").c_str(), 0755);  // for the removal
  ::chmod((temp / "from" / "sealed").c_str(), 0755);
}

TEST(TreeModes, RootsCopyTakesOwnersButNeverChangesAFileWithOtherNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  testing::TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));  // others may reach the copy
  fs::create_directories(temp / "from" / "service");
  fs::create_directories(temp / "to" / "service");
  for (const char* name : {"service/log", "linked"}) {
    testing::writeTextFile(temp / "from" / name, "x");
    testing::writeTextFile(temp / "to" / name, "x");
    ASSERT_EQ(::chown((temp / "from" / name).c_str(), kOther, kOther), 0);
  }
  ASSERT_EQ(::chown((temp / "from" / "service").c_str(), kOther, kOther), 0);
  testing::writeTextFile(temp / "target", "root's");
  fs::create_symlink(temp / "target", temp / "from" / "link");
  fs::create_symlink(temp / "target", temp / "to" / "link");
  ASSERT_EQ(::lchown((temp / "from" / "link").c_str(), kOther, kOther), 0);
  // A name the copy's owner put for a file elsewhere (here: outside "to").
  testing::writeTextFile(temp / "elsewhere", "root's");
  fs::remove(temp / "to" / "linked");
  fs::create_hard_link(temp / "elsewhere", temp / "to" / "linked");

  // A folder of the copy that another user may rename in: she could have
  // given root's copy of "secret" the name "hers", so no entry there takes
  // another owner or an open mode; what she put there is left. A mount
  // moved into the copy is not the copy's.
  fs::create_directories(temp / "from" / "shared");
  fs::create_directories(temp / "to" / "shared");
  for (const char* name : {"planted", "hers", "pub"}) {
    testing::writeTextFile(temp / "from" / "shared" / name, "x");
    testing::writeTextFile(temp / "to" / "shared" / name, "x");
    ASSERT_EQ(::chmod((temp / "to" / "shared" / name).c_str(), 0600), 0);
  }
  ASSERT_EQ(::chmod((temp / "from" / "shared" / "planted").c_str(), 0600), 0);
  ASSERT_EQ(::chown((temp / "from" / "shared" / "hers").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chown((temp / "to" / "shared" / "planted").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chown((temp / "to" / "shared").c_str(), 1234, 1234), 0);
  fs::create_directories(temp / "from" / "moved-in");
  fs::create_directories(temp / "to" / "moved-in");
  ASSERT_EQ(::chmod((temp / "from" / "moved-in").c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", (temp / "to" / "moved-in").c_str(), "tmpfs", 0, "mode=1777"), 0);

  copyModes(FolderBeneath(temp / "from"), FolderBeneath(temp / "to"), {});
  EXPECT_EQ(ownerOf(temp / "to" / "shared" / "planted"), 1234u);
  EXPECT_EQ(ownerOf(temp / "to" / "shared" / "hers"), 0u);
  EXPECT_EQ(modeOf(temp / "to" / "shared" / "hers"), 0600u);
  EXPECT_EQ(modeOf(temp / "to" / "shared" / "pub"), 0600u);
  EXPECT_EQ(modeOf(temp / "to" / "moved-in"), 01777u);
  ::umount2((temp / "to" / "moved-in").c_str(), MNT_DETACH);
  EXPECT_EQ(ownerOf(temp / "to" / "service"), kOther);
  EXPECT_EQ(ownerOf(temp / "to" / "service" / "log"), kOther);
  EXPECT_EQ(ownerOf(temp / "to" / "link"), kOther);
  EXPECT_EQ(ownerOf(temp / "target"), 0u) << "the link was followed";
  EXPECT_EQ(ownerOf(temp / "elsewhere"), 0u);
}

// A last look after copies that gave each entry the owner of what they
// read: in a source folder another user may rename in (where she may have
// exchanged two names since), nothing is given the owner its name has now.
TEST(TreeModes, ALastLookLeavesWhatLiesWhereOthersRename) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  testing::TempDir temp;
  for (const char* side : {"from", "to"}) {
    fs::create_directories(temp / side / "hers");
    fs::create_directories(temp / side / "roots");
    testing::writeTextFile(temp / side / "hers" / "file", "x");
    testing::writeTextFile(temp / side / "roots" / "file", "x");
  }
  ASSERT_EQ(::chown((temp / "from" / "hers").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((temp / "from" / "hers" / "file").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((temp / "from" / "roots" / "file").c_str(), kOther, kOther), 0);
  ModeCopy lastLook;
  lastLook.leaveWhereOthersRename = true;
  copyModes(FolderBeneath(temp / "from"), FolderBeneath(temp / "to"), lastLook);
  EXPECT_EQ(ownerOf(temp / "to" / "hers" / "file"), 0u) << "left as the copy made it";
  EXPECT_EQ(ownerOf(temp / "to" / "roots" / "file"), kOther) << "root's folder: given";
  EXPECT_EQ(ownerOf(temp / "to" / "hers"), kOther) << "the folder itself lies in root's";
}

// Root's copy from a folder another user controls, whose files an earlier
// copy left closed there: a file that is the snapshot's (root's closed
// copy, the same bytes, size and time) takes the snapshot's owner and
// mode; one that is not, or one she put there made to look the same, its
// own.
TEST(TreeModes, WhatTheSnapshotHasTooTakesTheSnapshotsModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  testing::TempDir temp;
  for (const char* tree : {"folder", "snapshot", "spare"}) {
    fs::create_directories(temp / tree);
    for (const char* name : {"same", "changed", "renamed"}) {
      testing::writeTextFile(temp / tree / name, "x");
    }
  }
  // The folder is another user's: she may rename root's copies in it.
  ASSERT_EQ(::chown((temp / "folder").c_str(), kOther, kOther), 0);
  testing::writeTextFile(temp / "folder" / "changed", "longer");
  // Another file of root's renamed to this name: its size and time, but
  // not its bytes.
  testing::writeTextFile(temp / "folder" / "renamed", "y");
  // Hers, in her folder, made to look like the snapshot's.
  for (const char* tree : {"folder", "snapshot", "spare"}) {
    testing::writeTextFile(temp / tree / "planted", "x");
  }
  ASSERT_EQ(::chown((temp / "folder" / "planted").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod((temp / "snapshot" / "planted").c_str(), 0755), 0);
  const timespec planted[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "folder" / "planted").c_str(), planted, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "snapshot" / "planted").c_str(), planted, 0), 0);
  for (const char* name : {"same", "changed", "renamed"}) {
    ASSERT_EQ(::chmod((temp / "folder" / name).c_str(), 0600), 0);
    ASSERT_EQ(::chmod((temp / "snapshot" / name).c_str(), 0644), 0);
    ASSERT_EQ(::chown((temp / "snapshot" / name).c_str(), kOther, kOther), 0);
    const timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "folder" / name).c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "snapshot" / name).c_str(), times, 0), 0);
  }
  const FolderBeneath snapshot(temp / "snapshot");
  copyModes(FolderBeneath(temp / "folder"), FolderBeneath(temp / "spare"),
            {{}, {}, std::nullopt, &snapshot});
  EXPECT_EQ(ownerOf(temp / "spare" / "same"), kOther);
  EXPECT_EQ(modeOf(temp / "spare" / "same"), 0644u);
  for (const char* name : {"changed", "renamed"}) {
    EXPECT_EQ(ownerOf(temp / "spare" / name), 0u) << name;
    EXPECT_EQ(modeOf(temp / "spare" / name), 0600u) << name;
  }
  EXPECT_EQ(ownerOf(temp / "spare" / "planted"), 1234u);
  EXPECT_EQ(modeOf(temp / "spare" / "planted"), 0644u);
}

// A user's own copy: what the last copy made read-only is opened up for
// the next one, as far as that copy writes; what another user owns, and a
// file with another name, are left as they are.
TEST(TreeModes, AUsersCopyOpensUpOnlyWhatItWillWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const struct {
    const char* copy;
    OpeningUp how;
    mode_t sealed, file, orphan, linked;
  } cases[] = {
      {"sync", {{}, true, true}, 0755, 0644, 0755, 0444},
      {"copy", {{}, false, true}, 0755, 0644, 0555, 0444},
      {"copy of what is missing", {{}, false, false}, 0755, 0444, 0555, 0444},
  };
  for (const auto& c : cases) {
    testing::TempDir temp;
    const fs::path top = temp / "own";
    fs::create_directories(top / "from" / "sealed");
    fs::create_directories(top / "to" / "sealed");
    fs::create_directories(top / "to" / "orphan");
    for (const char* name : {"sealed/file", "rootsFile", "linked"}) {
      testing::writeTextFile(top / "from" / name, "x");
      testing::writeTextFile(top / "to" / name, "x");
    }
    fs::create_hard_link(top / "to" / "linked", top / "linked elsewhere");
    for (auto& e : fs::recursive_directory_iterator(top)) {
      if (e.path().filename() == "rootsFile") continue;
      ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0);
    }
    ASSERT_EQ(::chown(top.c_str(), kOther, kOther), 0);
    for (const char* name : {"sealed/file", "rootsFile", "linked"}) {
      ASSERT_EQ(::chmod((top / "to" / name).c_str(), 0444), 0);
    }
    ASSERT_EQ(::chmod((top / "to" / "sealed").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((top / "to" / "orphan").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);

    asNobody([&] {
      const FolderBeneath to(top / "to");
      const OpenedUp opened = openUpModes(FolderBeneath(top / "from"), to, c.how);
      EXPECT_EQ(modeOf(top / "to" / "sealed"), c.sealed) << c.copy;
      EXPECT_EQ(modeOf(top / "to" / "sealed" / "file"), c.file) << c.copy;
      EXPECT_EQ(modeOf(top / "to" / "orphan"), c.orphan) << c.copy;
      EXPECT_EQ(modeOf(top / "to" / "linked"), c.linked) << c.copy;
      EXPECT_EQ(modeOf(top / "to" / "rootsFile"), 0444u) << c.copy;
      // A copy that must keep what was there puts back what was opened.
      putBackModes(to, opened);
      EXPECT_EQ(modeOf(top / "to" / "sealed"), 0555u) << c.copy;
      EXPECT_EQ(modeOf(top / "to" / "sealed" / "file"), 0444u) << c.copy;
      EXPECT_EQ(modeOf(top / "to" / "orphan"), 0555u) << c.copy;
      openUpModes(FolderBeneath(top / "from"), to, c.how);
    });

    // The next copyModes gives them back.
    ASSERT_EQ(::chmod((top / "from" / "sealed" / "file").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((top / "from" / "sealed").c_str(), 0555), 0);
    asNobody([&] { copyModes(FolderBeneath(top / "from"), FolderBeneath(top / "to"), {}); });
    EXPECT_EQ(modeOf(top / "to" / "sealed"), 0555u) << c.copy;
    EXPECT_EQ(modeOf(top / "to" / "sealed" / "file"), 0444u) << c.copy;
    for (const char* name : {"from/sealed", "to/sealed", "to/orphan"}) {
      ::chmod((top / name).c_str(), 0755);  // for the removal
    }
  }
}

}  // namespace
}  // namespace kelvane
