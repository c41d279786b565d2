#include "platform/tree_removal.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kelvane
