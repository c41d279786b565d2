#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "platform/system_error.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATimeAndItSaysWhoItIs) {
  testing::TempDir temp;
  const fs::path file = temp / "x.lock";
  std::optional<FileLock> first = FileLock::acquire(file, 0ms, "pid 1: kelvane unmount");
  ASSERT_TRUE(first);
  EXPECT_EQ(FileLock::holderOf(file), "pid 1: kelvane unmount");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileLock::acquire(file, 200ms, "pid 2: kelvane mount"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // it waited
  first.reset();  // released when its descriptor closes
  EXPECT_TRUE(FileLock::acquire(file, 0ms, "pid 2: kelvane mount"));
  EXPECT_EQ(FileLock::holderOf(file), "pid 2: kelvane mount");
  // A shorter line replaces a longer one whole.
  EXPECT_EQ(testing::readTextFile(file), "pid 2: kelvane mount\n");
}

// What is at the lock's path is never followed or read from blocking, and
// what a holder wrote reaches a terminal only as printable text.
TEST(FileLock, RefusesWhatIsNotARegularFile) {
  testing::TempDir temp;
  fs::create_symlink(temp / "elsewhere", temp / "link.lock");
  ASSERT_EQ(::mkfifo((temp / "fifo.lock").c_str(), 0600), 0);
  fs::create_directory(temp / "folder.lock");
  for (const char* name : {"link.lock", "fifo.lock", "folder.lock"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FileLock::acquire(temp / name, 0ms, "x"), SystemError);
  }
  EXPECT_FALSE(fs::exists(temp / "elsewhere"));
  EXPECT_EQ(FileLock::holderOf(temp / "fifo.lock"), "");
  testing::writeTextFile(temp / "odd.lock", "pid 3\x1b[2J: \x07kelvane\nmore");
  EXPECT_EQ(FileLock::holderOf(temp / "odd.lock"), "pid 3[2J: kelvane");
}

}  // namespace
}  // namespace kelvane
