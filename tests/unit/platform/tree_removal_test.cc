#include "platform/tree_removal.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// What a link leads to stays, whether the link is in the tree or on the
// way to it.
TEST(TreeRemoval, RemovesTheTreeAndNothingALinkLeadsTo) {
  testing::TempDir temp;
  const fs::path outside = temp / "outside", tree = temp / "tree";
  fs::create_directories(outside / "kept");
  testing::writeTextFile(outside / "kept" / "file", "x");
  fs::create_directories(tree / "a" / "b");
  testing::writeTextFile(tree / "a" / "b" / "file", "y");
  fs::create_directory_symlink(outside, tree / "a" / "link");
  fs::create_symlink(outside / "kept" / "file", tree / "fileLink");
  removeTree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(testing::readTextFile(outside / "kept" / "file"), "x");

  // A folder on the way swapped for a link to another tree.
  fs::create_directory_symlink(outside, temp / "via");
  try {
    removeTree(temp / "via" / "kept");
    ADD_FAILURE() << "went through the link";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_EQ(testing::readTextFile(outside / "kept" / "file"), "x");
  removeTree(temp / "absent");  // nothing there: nothing to do
}

// A tree of the caller's that a copy made read-only for its owner goes
// whole; another mount in the tree (a RAM disk moved into it) stops the
// removal and is left whole.
TEST(TreeRemoval, ReadOnlyFoldersGoButAnotherMountInTheTreeStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and running as another user need root";
  testing::TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const fs::path tree = temp / "own" / "tree";
  fs::create_directories(tree / "sealed" / "closed");
  ASSERT_EQ(::chown((temp / "own").c_str(), 65534, 65534), 0);
  testing::writeTextFile(tree / "sealed" / "closed" / "file", "x");
  for (auto& e : fs::recursive_directory_iterator(tree)) {
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((tree / "sealed" / "closed" / "file").c_str(), 0400), 0);
  ASSERT_EQ(::chmod((tree / "sealed" / "closed").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((tree / "sealed").c_str(), 0500), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    try {
      removeTree(tree);
    } catch (const SystemError&) {
      ::_exit(1);
    }
    ::_exit(fs::exists(fs::symlink_status(tree)) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the user's tree is not gone";

  const fs::path mounted = temp / "other" / "moved-in";
  fs::create_directories(mounted);
  ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m"), 0);
  testing::writeTextFile(mounted / "kept", "x");
  try {
    removeTree(temp / "other");
    ADD_FAILURE() << "removed a tree with a mount in it";
  } catch (const SystemError& e) {
    EXPECT_EQ(e.code(), EBUSY);
  }
  EXPECT_EQ(testing::readTextFile(mounted / "kept"), "x");
  ::umount2(mounted.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kelvane
