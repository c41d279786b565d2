// The helper's small decisions, each a table: what a log line becomes, what
// a refused mount replies, which file systems hold mount points, and what
// the mount table says of the helper's own mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/attachments.h"
#include "helper/call_locks.h"
#include "helper/helper_log.h"
#include "helper/helper_service.h"
#include "helper/helper_tools.h"
#include "helper/mount_rules.h"
#include "helper/uid_accounts.h"
#include "platform/file_system_kinds.h"
#include "platform/memory_info.h"
#include "tests/support/test_support.h"

namespace kelvane::helper {
namespace {

TEST(HelperLog, NoMessageCanStartALineOfItsOwn) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain /path", "plain /path"},
      {"/x\nerror dev.kelvane.Kelvane.helper helper: forged",
       "/x\\nerror dev.kelvane.Kelvane.helper helper: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0bell\a del\x7f esc\x1b[2J", 22), "nul\\x00bell\\x07 del\\x7f esc\\x1b[2J"},
      {"a\\nb", "a\\\\nb"},  // a backslash in a path reads differently from an escape
      // UTF-8 stays as it is; C1 controls and what is no UTF-8 are escaped.
      {"caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xf0\x9f\x98\x80"},
      {"nel\xc2\x85 csi\xc2\x9b[2J", "nel\\xc2\\x85 csi\\xc2\\x9b[2J"},
      {"raw csi\x9b[2J \xff", "raw csi\\x9b[2J \\xff"},
      {"overlong\xc0\xaf surrogate\xed\xa0\x80", "overlong\\xc0\\xaf surrogate\\xed\\xa0\\x80"},
      {"cut short\xe2\x82", "cut short\\xe2\\x82"},
  };
  for (const auto& [message, logged] : cases) {
    EXPECT_EQ(helperLogLine(HelperLogLevel::error, message),
              "error dev.kelvane.Kelvane.helper helper: " + logged);
  }
}

TEST(HelperLog, ALineStaysBelowWhatJournaldSplits) {
  const std::string prefix = "info dev.kelvane.Kelvane.helper helper: ";
  const std::string plain = helperLogLine(HelperLogLevel::info, std::string(20000, 'a'));
  EXPECT_EQ(plain, prefix + std::string(kMaxLogLine, 'a') + " [...]");
  // Escapes take four bytes each and are never cut in two.
  const std::string escaped = helperLogLine(HelperLogLevel::info, std::string(10000, '\x01'));
  EXPECT_EQ(escaped.size(), prefix.size() + kMaxLogLine + 6);
  EXPECT_TRUE(escaped.ends_with("\\x01 [...]"));
  EXPECT_EQ(helperLogLine(HelperLogLevel::info, std::string(kMaxLogLine, 'b')),
            prefix + std::string(kMaxLogLine, 'b'));
  // Nor is a character of several bytes.
  EXPECT_EQ(helperLogLine(HelperLogLevel::info, std::string(kMaxLogLine - 1, 'c') + "\xc3\xa9"),
            prefix + std::string(kMaxLogLine - 1, 'c') + " [...]");
}

// What the helper writes to standard error while `write` runs.
std::string loggedBy(const std::function<void()>& write) {
  testing::TempDir temp;
  const std::string file = (temp / "log").string();
  // Descriptor 2 itself is pointed at the file, so what is written straight to the descriptor is
  // caught too; the saved copy puts the old target back afterwards.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  write();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return testing::readTextFile(file);
}

// Through a pipe (a helper started by hand, piped into logger), a write
// longer than PIPE_BUF goes in by parts: lines written at once by several
// threads stay whole all the same.
TEST(HelperLog, LinesFromManyThreadsStayWholeThroughAPipe) {
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe[1], STDERR_FILENO);
  ::close(pipe[1]);
  std::string read;
  std::thread reader([&] {
    char buffer[512];  // slowly, so that the pipe is full and writes go in by parts
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
      read.append(buffer, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::vector<std::thread> writers;
  for (char c : {'a', 'b', 'c', 'd'}) {
    writers.emplace_back([c] {
      for (int i = 0; i < 20; ++i) logInfo(std::string(kMaxLogLine - 100, c));
    });
  }
  for (auto& writer : writers) writer.join();
  ::dup2(saved, STDERR_FILENO);  // the pipe's last writer goes: the reader ends
  ::close(saved);
  reader.join();
  ::close(pipe[0]);
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = read.find('\n', start)) != std::string::npos;
       start = end + 1, ++lines) {
    const std::string_view line(read.data() + start, end - start);
    ASSERT_TRUE(line.starts_with("info dev.kelvane.Kelvane.helper helper: ")) << line.substr(0, 80);
    const std::string_view text = line.substr(line.find(": ") + 2);
    ASSERT_EQ(text.find_first_not_of(text[0]), std::string_view::npos) << "two lines mixed";
  }
  EXPECT_EQ(lines, 80u);
}

TEST(HelperLog, AUserFillsNoLog) {
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  // Many short lines, or a few long ones.
  const std::string line(10000, 'x');
  const std::string user = loggedBy([&] {
    {
      const LogCaller caller(4242);
      for (int i = 0; i < 300; ++i) logError("refused: flood");
    }
    {
      const LogCaller caller(4244);
      for (int i = 0; i < 40; ++i) logError(line);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    {
      const LogCaller caller(4242);
      logError("refused: later");
    }
    const LogCaller caller(4244);
    logError("long: later");
  });
  EXPECT_EQ(count(user, "refused: flood"), static_cast<std::size_t>(kLogLinesPerSecond));
  EXPECT_NE(user.find("200 lines for uid 4242 were left out"), std::string::npos);
  EXPECT_EQ(count(user, "refused: later"), 1u);
  EXPECT_EQ(count(user, line), 26u);  // 256 KiB of lines of some 10 KB
  EXPECT_NE(user.find("14 lines for uid 4244 were left out (more than 100 lines or 256 KiB a "
                      "second)"),
            std::string::npos);
  EXPECT_EQ(count(user, "long: later"), 1u);
  // What the helper did for the user counts against the user too.
  const std::string actions = loggedBy([] {
    const LogCaller caller(4243);
    for (int i = 0; i < 300; ++i) logAction("made a folder");
  });
  EXPECT_EQ(count(actions, "made a folder"), static_cast<std::size_t>(kLogLinesPerSecond));
  const std::string root = loggedBy([] {
    const LogCaller caller(0);
    for (int i = 0; i < 300; ++i) logError("root's");
    for (int i = 0; i < 300; ++i) logAction("root's");
    logInfo("no caller");
  });
  EXPECT_EQ(count(root, "root's"), 600u);
  EXPECT_EQ(count(root, "no caller"), 1u);
}

TEST(MountFailure, DenialsNameThePathAndTheReasonWithCode1) {
  const std::pair<int, std::string> cases[] = {
      {EPERM, "Cannot mount RAM disk at /m: Operation not permitted."},
      {EACCES, "Cannot mount RAM disk at /m: Permission denied."},
      {ENOSPC, "tmpfs mount failed: No space left on device (errno 28)"},
      {EINVAL, "tmpfs mount failed: Invalid argument (errno 22)"},
  };
  for (const auto& [error, message] : cases) {
    const Refusal refusal = mountFailure("/m", errnoError(error, "fsmount", "/m"));
    EXPECT_EQ(refusal.code, protocol::HelperErrorCode::failure) << error;
    EXPECT_EQ(refusal.message, message);
  }
}

TEST(OrdinaryStorage, PseudoFileSystemsAreNot) {
  for (std::uint64_t magic : std::initializer_list<std::uint64_t>{
           EXT4_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC, OVERLAYFS_SUPER_MAGIC, NFS_SUPER_MAGIC,
           0x58465342UL /* xfs */}) {
    EXPECT_TRUE(isOrdinaryStorage(magic)) << std::hex << magic;
  }
  for (std::uint64_t
           magic : std::initializer_list<std::uint64_t>{
               PROC_SUPER_MAGIC, SYSFS_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
               DEVPTS_SUPER_MAGIC, DEBUGFS_MAGIC, TRACEFS_MAGIC, SECURITYFS_MAGIC, BPF_FS_MAGIC,
               PSTOREFS_MAGIC, EFIVARFS_MAGIC, 0x19800202UL /* mqueue */, HUGETLBFS_MAGIC,
               AUTOFS_SUPER_MAGIC, 0x62656570UL /*
configfs */}) {
    EXPECT_FALSE(isOrdinaryStorage(magic)) << std::hex << magic;
  }
}

TEST(MountRules, TheHelpersMountsAreKnownBySourceAndRoot) {
  const std::vector<MountEntry> table = parseMountTable(
      "1 0 8:1 / / rw - ext4 /dev/vda rw\n"
      "20 1 0:30 / /home/a/RAM rw,nosuid - tmpfs kelvane rw,size=16384k,uid=1000,gid=1000\n"
      "21 1 0:31 / /home/a/Other rw - tmpfs tmpfs rw,uid=1000\n"
      "22 20 0:32 / /home/a/RAM/shared/b rw - tmpfs kelvane rw,uid=1001\n"
      "23 1 0:33 / /run/user/1000 rw - tmpfs tmpfs rw,uid=1000,mode=700\n"
      "24 1 0:34 / /home/a/RAM2 rw - tmpfs kelvane rw,size=8k,uid=10000\n"
      "25 1 0:30 /sub /mnt/bind rw - tmpfs kelvane rw,size=16384k,uid=1000\n");
  ASSERT_NE(mountNumbered(table, 20), nullptr);
  EXPECT_TRUE(isHelperTmpfs(*mountNumbered(table, 20)));
  EXPECT_FALSE(isHelperTmpfs(*mountNumbered(table, 21)));
  EXPECT_FALSE(isHelperTmpfs(*mountNumbered(table, 1)));
  EXPECT_FALSE(isHelperTmpfs(*mountNumbered(table, 25)));  // root's bind of a folder in one
  EXPECT_EQ(mountNumbered(table, 99), nullptr);
  ASSERT_NE(mountInside(table, 20), nullptr);
  // Named in a refusal as printable text: another user chose the name.
  const auto inner = parseMountTable("5 20 0:9 / /home/a/RAM/\\033[2J rw - tmpfs kelvane rw\n");
  const PathUse use{"Cannot unmount /home/a/RAM", ""};
  DirectoryFacts facts;
  facts.mountId = 20;
  try {
    requireNothingInside(use, /*fd=*/-1, facts, inner);  // the table answers first
    ADD_FAILURE() << "not refused";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.message,
              "Cannot unmount /home/a/RAM: another mount sits inside it, at /home/a/RAM/\\x1b[2J.");
  }
  EXPECT_EQ(mountInside(table, 20)->mountPoint, "/home/a/RAM/shared/b");
  EXPECT_EQ(mountInside(table, 22), nullptr);
  EXPECT_EQ(mountInside(table, 21), nullptr);
}

TEST(CallLocks, NoCallWaitsLongAndRootWaitsForNoCaller) {
  CallLocks locks;
  // The held lock covers both user 1000 and RAM disk 7; a second user's call is turned away if
  // either is taken.
  auto first = locks.lock(1000, 7);
  ASSERT_TRUE(first);
  const auto briefly = std::chrono::milliseconds(50);
  EXPECT_FALSE(locks.lock(1000, std::nullopt, briefly));  // the same user
  EXPECT_FALSE(locks.lock(1001, 7, briefly));             // another user, the same RAM disk
  EXPECT_TRUE(locks.lock(1001, 8, briefly));              // another RAM disk
  auto root = locks.lock(0, std::nullopt, briefly);
  ASSERT_TRUE(root);
  EXPECT_TRUE(locks.lock(0, std::nullopt, briefly));  // root's calls do not queue
  first.reset();
  // The same request was refused above. It succeeds now although root's lock is still held, so
  // that lock does not hold up this user.
  EXPECT_TRUE(locks.lock(1001, 7, briefly));
}

// Mount ids never repeat: the locks of RAM disks long gone are not kept.
TEST(CallLocks, OnlyTheLocksInUseAreKept) {
  CallLocks locks;
  auto held = locks.lock(1000, 1);
  ASSERT_TRUE(held);
  for (std::uint64_t ramDisk = 2; ramDisk < 10000; ++ramDisk) {
    ASSERT_TRUE(locks.lock(1001, ramDisk, std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(locks.kept(), 2u);  // alice's and her RAM disk's
  EXPECT_FALSE(locks.lock(1002, 1, std::chrono::milliseconds(20))) << "still held";
  held.reset();
  EXPECT_EQ(locks.kept(), 0u);
  EXPECT_TRUE(locks.lock(1002, 1, std::chrono::milliseconds(0)));
}

TEST(UidAccounts, SubordinateUidsAreTheirOwners) {
  const auto uidOf = [](const std::string& name) -> std::optional<uid_t> {
    if (name == "alice") return 1000;
    if (name == "bob") return 1001;
    if (name == "root") return 0;
    return std::nullopt;
  };
  const auto ranges = parseSubordinateRanges(
      "# rootless containers\n"
      "alice:100000:65536\n"
      "\n"
      "1001:165536:65536\n"
      "nobody-known:300000:10\n"
      "bob:x:10\n"
      "bob:400000\n"
      "bob:500000:10\n"
      "root:600000:10",
      uidOf);
  EXPECT_EQ(
      ranges,
      (std::vector<SubordinateRange>{
          {1000, 100000, 65536}, {1001, 165536, 65536}, {1001, 500000, 10}, {0, 600000, 10}}));
  // Root's subordinate uids are not root: each is an account of its own.
  const std::pair<uid_t, uid_t> cases[] = {
      {100000, 1000},   {165535, 1000}, {165536, 1001},   {231071, 1001},
      {231072, 231072}, {99999, 99999}, {300001, 300001}, {500009, 1001},
      {1000, 1000},     {0, 0},         {600000, 600000},
  };
  for (const auto& [uid, account] : cases) EXPECT_EQ(accountOf(ranges, uid), account) << uid;
}

TEST(Sizes, MegabytesInBytesNeverWraps) {
  EXPECT_EQ(megabytesInBytes(0), 0u);
  EXPECT_EQ(megabytesInBytes(512), 512u * 1048576u);
  // 2^44 megabytes times 2^20 is 2^64, one more than 64 bits hold; one megabyte less gives 2^64 -
  // 2^20, which fits.
  EXPECT_EQ(megabytesInBytes(std::int64_t{1} << 44), std::nullopt);  // 2^64 bytes
  EXPECT_EQ(megabytesInBytes((std::int64_t{1} << 44) - 1), ((std::uint64_t{1} << 44) - 1) << 20);
  EXPECT_EQ(megabytesInBytes(INT64_MAX), std::nullopt);
  EXPECT_EQ(megabytesInBytes(-1), std::nullopt);
  EXPECT_GT(memoryAndSwapBytes(), 0u);
}

// The second argument says that the text was already cut earlier; the third is the limit in bytes.
// The mark comes on top of the limit: with 4, the result is 10 bytes long.
TEST(OutputExcerpt, KeepsABoundedValidStart) {
  EXPECT_EQ(outputExcerpt("  short\n", false, 100), "short");
  EXPECT_EQ(outputExcerpt("abcdefgh", false, 4), "abcd [...]");
  EXPECT_EQ(outputExcerpt("abcd", true, 100), "abcd [...]");  // cut before it came here
  // A cut inside a character goes back to its first byte.
  EXPECT_EQ(outputExcerpt("ab\xc3\xa9z", false, 3), "ab [...]");
  EXPECT_EQ(outputExcerpt("ab\xff", false, 100), "");  // not UTF-8
}

// Each user account may have a few folders beneath attached at once, each
// of its own; a mount inside one is known until it is detached.
TEST(Attachments, APerAccountLimitAndTheMountsHeld) {
  Attachments attachments;
  for (int i = 0; i < kMaxAttachmentsPerUser; ++i) ASSERT_TRUE(attachments.reserve(1000));
  EXPECT_FALSE(attachments.reserve(1000));
  EXPECT_TRUE(attachments.reserve(1001));  // another account's room is its own
  attachments.attached(77);
  EXPECT_TRUE(attachments.holds(77));
  // One call gives back the account's place and forgets mount 77.
  attachments.release(1000, 77);
  EXPECT_FALSE(attachments.holds(77));
  EXPECT_TRUE(attachments.reserve(1000));
  attachments.release(1000, 0);  // a reservation that attached nothing
  EXPECT_TRUE(attachments.reserve(1000));
  EXPECT_FALSE(attachments.reserve(1000));
}

}  // namespace
}  // namespace kelvane::helper
