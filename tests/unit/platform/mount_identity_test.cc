#include "platform/mount_identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/mount_table.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// This thread's mounts: /proc/self is the process's, whose other threads
// are in the namespace the test started in.
std::vector<MountEntry> threadsMountTable() {
  return parseMountTable(testing::readTextFile("/proc/thread-self/mountinfo"));
}

bool inTable(const std::vector<MountEntry>& table, std::uint64_t id) {
  return std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.id == id; });
}

// A bind of part of a file system, a tmpfs on a folder in it and one inside
// that: once the folder is renamed out of the bind's reach, the mount table
// shows neither tmpfs, and the kernel, asked by id, still lists both.
TEST(MountIdentity, MountsOutOfTheTablesSightAreStillListed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  testing::TempDir temp;
  const fs::path share = temp / "share", srv = temp / "srv", disk = srv / "sub" / "disk";
  fs::create_directories(share / "sub" / "disk");
  fs::create_directories(srv);
  // On a thread of its own, in a mount namespace of its own: nothing shows
  // outside it, and it ends with the thread.
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(share.c_str(), srv.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount("probe", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
    fs::create_directory(disk / "inner");
    ASSERT_EQ(::mount("probe", (disk / "inner").c_str(), "tmpfs", 0, "size=1m"), 0);
    const std::optional<MountIdentity> identity = mountRootIdentity(disk);
    ASSERT_TRUE(identity);
    if (!identity->unique || !mountsInside(*identity)) {
      GTEST_SKIP() << "this kernel lists no mounts by id";
    }
    const std::vector<MountEntry> before = threadsMountTable();
    const auto find = [&](const fs::path& at) {
      return std::find_if(before.begin(), before.end(),
                          [&](const auto& e) { return e.mountPoint == at.string(); });
    };
    ASSERT_NE(find(disk), before.end());
    ASSERT_NE(find(disk / "inner"), before.end());
    const std::uint64_t diskID = find(disk)->id, innerID = find(disk / "inner")->id;
    EXPECT_EQ(mountsInside(*identity), std::vector<std::uint64_t>{innerID});
    const auto listed = allMountIDs();
    ASSERT_TRUE(listed);
    EXPECT_EQ(mountsMissingFrom(*listed, before).size(), 0u);

    fs::rename(share / "sub", temp / "moved");
    const std::vector<MountEntry> after = threadsMountTable();
    EXPECT_FALSE(inTable(after, diskID));
    EXPECT_FALSE(inTable(after, innerID));
    EXPECT_EQ(mountsInside(*identity), std::vector<std::uint64_t>{innerID});
    // Listed before the move, too: the ids do not change.
    const auto missing = std::optional(mountsMissingFrom(*listed, after));
    ASSERT_EQ(missing->size(), 2u);
    struct stat folder {};
    ASSERT_EQ(::stat(temp.path().c_str(), &folder), 0);
    for (const UnlistedMount& mount : *missing) {
      EXPECT_TRUE(mount.tableID == diskID || mount.tableID == innerID) << mount.tableID;
      // The disk lies on the bind, of the test folder's file system.
      if (mount.tableID == diskID) {
        EXPECT_EQ(mount.parentDevice, folder.st_dev);
      }
    }
  }).join();
}

}  // namespace
}  // namespace kelvane
