#include "platform/folder_views.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 54321;

TEST(FolderViews, OnlyRootControlsAFolderOfRootsOnAWayOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's folders are root's";
  testing::TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  fs::create_directories(temp / "roots" / "inner");
  fs::create_directories(temp / "open" / "inner");
  fs::permissions(temp / "open", fs::perms(0777));
  fs::create_directories(temp / "sticky" / "inner");
  fs::create_directories(temp / "sticky" / "theirs");
  fs::permissions(temp / "sticky", fs::perms(01777));
  fs::create_directories(temp / "theirs" / "inner");
  ASSERT_EQ(::chown((temp / "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
  ASSERT_EQ(::chown((temp / "sticky" / "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
  fs::create_directory_symlink(temp / "roots", temp / "link");
  const std::pair<fs::path, bool> rows[] = {
      {temp / "roots" / "inner", true},
      {temp / "roots" / "inner" / "", true},         // a final "/"
      {temp / "roots" / "absent" / "deeper", true},  // made by root, if at all
      {temp / "open", false},                        // others may put links in it
      {temp / "open" / "inner", false},              // or rename it
      {temp / "sticky" / "inner", true},             // only its owner may rename it
      {temp / "sticky" / "theirs", false},
      {temp / "theirs" / "inner", false},
      {temp / "link" / "inner", false},
      {"relative/path", false},
  };
  for (const auto& [path, expected] : rows) {
    EXPECT_EQ(onlyRootControls(path), expected) << path;
  }
  // For a user, her own folders count as root's do, and nobody else's.
  const std::pair<fs::path, bool> hers[] = {
      {temp / "theirs" / "inner", true},
      {temp / "sticky" / "theirs", true},
      {temp / "roots" / "inner", true},
      {temp / "open" / "inner", false},
  };
  for (const auto& [path, expected] : hers) {
    EXPECT_EQ(onlyControlledBy(path, kSomeoneElse), expected) << path;
  }
  EXPECT_FALSE(onlyControlledBy(temp / "theirs" / "inner", kSomeoneElse + 1));

  // Root's 0700 folder keeps everyone else out of all below it.
  fs::create_directories(temp / "closed" / "theirs");
  fs::permissions(temp / "closed", fs::perms(0700));
  ASSERT_EQ(::chown((temp / "closed" / "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
  EXPECT_FALSE(othersMayReach(temp / "closed" / "theirs"));
  EXPECT_TRUE(othersMayReach(temp / "theirs" / "inner"));
  EXPECT_TRUE(othersMayReach(temp / "open"));
}

// A folder of someone else's: the tool sees what was opened, whatever its
// name leads to by then, and goes through no link in it.
TEST(FolderViews, AToolSeesWhatWasOpenedAndFollowsNoLinkInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "views need root";
  testing::TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path theirs = temp / "theirs", secret = temp / "secret";
  fs::create_directories(theirs / "folder");
  fs::create_directories(secret);
  testing::writeTextFile(theirs / "folder" / "file", "theirs\n");
  testing::writeTextFile(secret / "key", "root's\n");
  fs::create_directory_symlink(secret, theirs / "folder" / "out");
  ASSERT_EQ(::chown(theirs.c_str(), kSomeoneElse, kSomeoneElse), 0);
  ASSERT_EQ(::chown((theirs / "folder").c_str(), kSomeoneElse, kSomeoneElse), 0);

  const FolderViews views({(theirs / "folder").string(), (temp / "mine").string()});
  ASSERT_EQ(views.views().size(), 1u);
  const std::string view = views.paths()[0];
  EXPECT_NE(view, (theirs / "folder").string());
  EXPECT_EQ(views.paths()[1], (temp / "mine").string()) << "root's alone: as it is";
  // The view is of what was opened, which a folder opened again by the
  // path after a swap is not.
  const int before = ::open((theirs / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fs::rename(theirs / "folder", theirs / "moved");
  fs::create_directory(theirs / "folder");
  const int after = ::open((theirs / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(views.shows(0, before));
  EXPECT_FALSE(views.shows(0, after));
  EXPECT_TRUE(views.shows(1, after)) << "root's alone: handed on as it is";
  ::close(before);
  ::close(after);
  fs::remove(theirs / "folder");
  // Swapped for a link to root's folder after it was opened.
  fs::create_directory_symlink(secret, theirs / "folder");

  SpawnOptions options;
  options.views = views.views();
  const SpawnResult run = spawnAndCollect(
      "/bin/sh",
      {"-c", "cat " + view + "/file; cat " + view + "/out/key; ls " + view + "/out/ 2>&1; true"},
      options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("root's"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("theirs"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Too many levels of symbolic links"), std::string::npos) << run.err;
  // Nothing of the view is left outside the tool's namespace.
  EXPECT_TRUE(fs::is_empty(view));
}

// Given the folder a copy opened, the view is of that folder, whatever the
// path leads to by the time the view is made.
TEST(FolderViews, AViewOfAnOpenedFolderIsOfThatFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "views need root";
  testing::TempDir temp;
  fs::permissions(temp.path(), fs::perms(0755));
  const fs::path theirs = temp / "theirs";
  fs::create_directories(theirs / "folder");
  testing::writeTextFile(theirs / "folder" / "file", "opened\n");
  ASSERT_EQ(::chown(theirs.c_str(), kSomeoneElse, kSomeoneElse), 0);
  const int opened = ::open((theirs / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  fs::rename(theirs / "folder", theirs / "moved");
  fs::create_directory(theirs / "folder");
  testing::writeTextFile(theirs / "folder" / "file", "planted\n");

  const FolderViews views({(theirs / "folder").string()}, std::nullopt, {opened});
  EXPECT_TRUE(views.shows(0, opened));
  SpawnOptions options;
  options.views = views.views();
  const SpawnResult run = spawnAndCollect("/bin/cat", {views.paths()[0] + "/file"}, options);
  EXPECT_EQ(run.out, "opened\n") << run.err;
  ::close(opened);
}

TEST(FolderViews, NoViewIsMadeThroughALinkOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "views need root";
  testing::TempDir temp;
  fs::create_directories(temp / "real" / "folder");
  ASSERT_EQ(::chown((temp / "real").c_str(), kSomeoneElse, kSomeoneElse), 0);
  fs::create_directory_symlink(temp / "real", temp / "link");
  // The second fails: the first's folder for its view goes too. (Other
  // programs' views come and go meanwhile: a folder left is one still
  // there seconds later.)
  const auto views = [] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      if (entry.path().filename().string().starts_with("kelvane-views-")) {
        names.insert(entry.path().string());
      }
    }
    return names;
  };
  const std::set<std::string> before = views();
  fs::create_directories(temp / "real" / "other");
  EXPECT_THROW(
      FolderViews({(temp / "real" / "other").string(), (temp / "link" / "folder").string()}),
      SystemError);
  std::set<std::string> left;
  for (int i = 0; i < 50; ++i) {
    left.clear();
    for (const std::string& name : views()) {
      if (!before.contains(name)) left.insert(name);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << *left.begin();
}

}  // namespace
}  // namespace kelvane
