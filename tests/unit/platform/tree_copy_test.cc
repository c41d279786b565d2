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

}  // namespace
}  // namespace kelvane
