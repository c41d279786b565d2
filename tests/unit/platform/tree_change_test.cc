#include "platform/tree_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each kind of change, made to a tree after the moment asked about, shows;
// an untouched tree does not, nor does reading it.
TEST(TreeChange, EveryKindOfChangeShowsAndReadingDoesNot) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"read", [](const fs::path& r) { testing::readTextFile(r / "a" / "b" / "deep.txt"); }, false},
      {"write deep",
       [](const fs::path& r) { testing::writeTextFile(r / "a" / "b" / "deep.txt", "x"); }, true},
      {"new file deep",
       [](const fs::path& r) { testing::writeTextFile(r / "a" / "b" / "new", ""); }, true},
      {"delete deep", [](const fs::path& r) { fs::remove(r / "a" / "b" / "deep.txt"); }, true},
      {"rename", [](const fs::path& r) { fs::rename(r / "top.txt", r / "a" / "top.txt"); }, true},
      {"chmod", [](const fs::path& r) { ::chmod((r / "a" / "b").c_str(), 0700); }, true},
      {"delete at the root", [](const fs::path& r) { fs::remove(r / "top.txt"); }, true},
      // What a link points to is not part of the tree.
      {"a link's target outside",
       [](const fs::path& r) { testing::writeTextFile(r.parent_path() / "outside", "x"); }, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path root = dir / "tree";
    fs::create_directories(root / "a" / "b");
    testing::writeTextFile(root / "top.txt", "top");
    testing::writeTextFile(root / "a" / "b" / "deep.txt", "deep");
    fs::create_symlink("/nonexistent", root / "a" / "dangling");
    testing::writeTextFile(dir / "outside", "");
    fs::create_symlink(dir / "outside", root / "a" / "link");
    fs::create_symlink(dir.path(), root / "a" / "folder-link");
    const auto since = std::chrono::system_clock::now();
    // Past the kernel's coarse clock tick, so a change is stamped after `since`.
    std::this_thread::sleep_for(30ms);
    c.change(root);
    EXPECT_EQ(treeChangedSince(root, since), c.changed) << c.name;
  }
}

TEST(TreeChange, WhatCannotBeExaminedCountsAsChanged) {
  testing::TempDir dir;
  EXPECT_TRUE(treeChangedSince(dir / "missing", std::chrono::system_clock::now()));
  testing::writeTextFile(dir / "file", "");
  EXPECT_TRUE(treeChangedSince(dir / "file", std::chrono::system_clock::now()));
}

}  // namespace
}  // namespace kelvane
