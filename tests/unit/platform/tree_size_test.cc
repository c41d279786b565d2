/*
 * Builds small trees in fresh temporary folders and checks the byte count tmpfsBytesFor gives for
 * each. Every table row pairs a function that fills an empty root with the total expected, so a
 * new case needs only a new row. The totals show files rounded up to 4096 bytes and folders and
 * symbolic links adding nothing.
 */
#include "platform/tree_size.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// What a tree takes once copied: whole pages per file, for each name.
TEST(TreeSize, WholePagesForEveryNameOfAFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"empty", [](const fs::path&) {}, 0},
      {"folders only", [](const fs::path& r) { fs::create_directories(r / "a/b/c"); }, 0},
      {"one byte", [](const fs::path& r) { testing::writeTextFile(r / "f", "x"); }, 4096},
      {"a page and a byte",
       [](const fs::path& r) { testing::writeTextFile(r / "f", std::string(4097, 'x')); }, 8192},
      {"deep and many",
       [](const fs::path& r) {
         fs::create_directories(r / "a/b");
         // Three one-byte files at three depths take a page each, 12288 bytes together; the
         // folders around them add none.
         for (const char* name : {"a/1", "a/b/2", "3"}) testing::writeTextFile(r / name, "x");
       },
       3 * 4096},
      {"a file with two links, copied once for each",
       [](const fs::path& r) {
         testing::writeTextFile(r / "f", "x");
         fs::create_hard_link(r / "f", r / "g");
       },
       8192},
      {"sparse, copied in full",
       [](const fs::path& r) {
         testing::writeTextFile(r / "f", "");
         // Growing the file writes no data, so a count of allocated blocks would fall short of
         // 1048576, which is exactly 256 pages.
         fs::resize_file(r / "f", 1048576);
       },
       1048576},
      {"links are not followed",
       [](const fs::path& r) {
         // Following the file link would add 12288 bytes, and the folder link leads back to the
         // folder that holds the tree itself.
         testing::writeTextFile(r.parent_path() / "outside", std::string(10000, 'x'));
         fs::create_symlink(r.parent_path() / "outside", r / "file-link");
         fs::create_directory_symlink(r.parent_path(), r / "folder-link");
       },
       0},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // The root lies one level below the temporary folder, so a case can put files beside the tree
    // through parent_path().
    const fs::path root = dir / "tree";
    fs::create_directory(root);
    c.make(root);
    EXPECT_EQ(tmpfsBytesFor(root), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace kelvane
