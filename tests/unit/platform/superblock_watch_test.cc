#include "platform/superblock_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watch reported, for a test to wait on.
struct Ends {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> ended;

  std::function<void(int)> callback() {
    return [this](int wd) {
      const std::lock_guard<std::mutex> lock(mutex);
      ended.insert(wd);
      changed.notify_all();
    };
  }
  bool waitFor(int wd) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return ended.contains(wd); });
  }
};

UniqueFd openPath(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path;
  return fd;
}

// A folder stands in for a file system: its watch ends the same way, when
// what it watches is gone.
TEST(SuperblockWatch, ReportsTheEndOfWhatItWatchesAndKnowsWhichStillLive) {
  testing::TempDir temp;
  fs::create_directory(temp / "a");
  fs::create_directory(temp / "b");
  Ends ends;
  SuperblockWatch watch(ends.callback(), [](const std::set<int>&) {});
  const int a = watch.watch(openPath(temp / "a").get(), "a");
  const int b = watch.watch(openPath(temp / "b").get(), "b");
  EXPECT_EQ(watch.liveWatches(), (std::set<int>{a, b}));
  fs::remove(temp / "a");
  ASSERT_TRUE(ends.waitFor(a));
  EXPECT_EQ(watch.liveWatches(), std::set<int>{b});
  EXPECT_FALSE(ends.ended.contains(b));
}

// A descriptor handed on by an earlier process keeps its watches and their
// numbers, and an end that came while nobody read it is still reported.
// Anything but an inotify descriptor is not taken for one.
TEST(SuperblockWatch, TakesOverOnlyAnInotifyDescriptor) {
  testing::TempDir temp;
  fs::create_directory(temp / "a");
  fs::create_directory(temp / "b");
  // As the earlier process left it: watches on an inotify descriptor.
  const int kept = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(kept, 0);
  const int a = ::inotify_add_watch(kept, (temp / "a").c_str(), IN_DELETE_SELF | IN_ONLYDIR);
  const int b = ::inotify_add_watch(kept, (temp / "b").c_str(), IN_DELETE_SELF | IN_ONLYDIR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  fs::remove(temp / "a");  // while no watch reads
  Ends ends;
  SuperblockWatch later(
      ends.callback(), [](const std::set<int>&) {}, kept);
  EXPECT_TRUE(later.tookOverKept());
  EXPECT_EQ(later.descriptor(), kept);
  EXPECT_TRUE(ends.waitFor(a));
  EXPECT_EQ(later.liveWatches(), std::set<int>{b});

  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ::close(pipe[1]);
  SuperblockWatch notKept([](int) {}, [](const std::set<int>&) {}, pipe[0]);
  EXPECT_FALSE(notKept.tookOverKept());
  // The pipe was closed (its number may well be the new descriptor's).
  EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(notKept.descriptor())),
            "anon_inode:inotify");
  EXPECT_TRUE(notKept.liveWatches().empty());
}

}  // namespace
}  // namespace kelvane
