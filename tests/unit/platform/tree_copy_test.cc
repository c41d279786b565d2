#include "platform/tree_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// An application's lock file, made and removed again at once while the
// copy looks at it: each copy finds it, copies it or finds it gone, and
// never fails because it went between the look and the open.
TEST(TreeCopy, AFileThatGoesWhileItIsCopiedIsAbsent) {
  testing::TempDir temp;
  fs::create_directories(temp / "from" / "d");
  fs::create_directories(temp / "to");
  std::atomic<bool> done = false;
  std::thread app([&] {
    const fs::path lock = temp / "from" / "d" / "HEAD.lock";
    while (!done) {
      const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::unlink(lock.c_str());
    }
  });
  int failures = 0, absent = 0, copied = 0;
  for (int i = 0; i < 20000; ++i) {
    try {
      (copyEntry(temp / "from", temp / "to", "d/HEAD.lock") == EntryCopy::absent ? absent
                                                                                 : copied)++;
    } catch (const SystemError& e) {
      if (++failures == 1) ADD_FAILURE() << e.what();
    }
  }
  done = true;
  app.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(absent, 0);
  EXPECT_GT(copied, 0) << "the copy never found the file: no race was run";
}

// Root's walks of a tree (a save's look at root's RAM disk over a folder
// another user controls) go through no link that user could have put on
// the way, or inside: they would lead root's copy into root's own files.
TEST(TreeCopy, RootsWalksFollowNoLinkOthersCouldHavePut) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  testing::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  fs::create_directories(temp / "secret" / "ram" / "inner");
  testing::writeTextFile(temp / "secret" / "ram" / "inner" / "key", "root's");
  fs::create_directories(temp / "others" / "real" / "ram" / "inner");
  fs::create_symlink(temp / "secret", temp / "others" / "way");
  fs::create_symlink(temp / "secret" / "ram" / "inner", temp / "others" / "real" / "ram" / "in");
  ASSERT_EQ(::chown((temp / "others").c_str(), 65534, 65534), 0);

  const struct {
    const char* root;
    bool opens;
  } cases[] = {
      {"others/way/ram", false},  // a link of the user's on the way
      {"others/real/ram", true},
      {"secret/ram", true},  // root's alone
  };
  for (const auto& c : cases) {
    try {
      const FolderBeneath folder(temp / c.root);
      EXPECT_TRUE(c.opens) << c.root;
    } catch (const SystemError& e) {
      EXPECT_FALSE(c.opens) << c.root << ": " << e.what();
      EXPECT_EQ(e.code(), ELOOP) << c.root;
    }
  }
  const FolderBeneath ram(temp / "others" / "real" / "ram");
  EXPECT_TRUE(ram.statusBelow("inner").has_value());
  EXPECT_FALSE(ram.statusBelow("in/key").has_value()) << "a link inside was followed";
  EXPECT_TRUE(ram.statusBelow("in").has_value());  // the link itself
  EXPECT_EQ(copyEntry(ram, FolderBeneath(temp / "secret"), "in/key"), EntryCopy::absent);
  EXPECT_EQ(testing::readTextFile(temp / "secret" / "ram" / "inner" / "key"), "root's");
}

// The generation a merge starts from: what it makes anew (folders, links)
// keeps its owner, as the files it links do; a folder of another user's
// stays hers.
TEST(TreeCopy, ALinkedTreeKeepsItsOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  testing::TempDir temp;
  const fs::path from = temp / "from";
  fs::create_directories(from / "hers");
  testing::writeTextFile(from / "hers" / "file", "x");
  fs::create_symlink("file", from / "hers" / "link");
  for (const fs::path& p : {from / "hers", from / "hers" / "file", from / "hers" / "link"}) {
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
  }
  linkTree(from, temp / "to");
  for (const char* name : {"hers", "hers/file", "hers/link"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((temp / "to" / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_uid, 65534u) << name;
    EXPECT_EQ(status.st_gid, 65534u) << name;
  }
}

}  // namespace
}  // namespace kelvane
