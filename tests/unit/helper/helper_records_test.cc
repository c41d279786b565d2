// What the helper reads from files: its mount record, which a restarted
// helper trusts, and the configuration that sets a user's memory budget.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "helper/memory_budget.h"
#include "helper/mount_ledger.h"
#include "helper/released_ram_disks.h"
#include "tests/support/test_support.h"

namespace kelvane::helper {
namespace {

// Both entries go to text and back, and then malformed texts must decode to nothing. The entries
// differ so that `unique` passes through as true and false, and the optional fields both set and
// empty.
TEST(MountLedger, EntriesSurviveTheirFileAndOthersAreNotTaken) {
  LedgerEntry full;
  full.mount = {901, true, 77};
  full.tableID = 45;
  full.owner = 1000;
  full.sizeBytes = 1 << 20;
  // The length 17 takes in the literal's closing NUL: 14 printable characters, then \x01, \xff and
  // \0. The path so ends in a control byte, a byte that is no UTF-8 and a NUL.
  full.mountPath = std::string("/home/ana/RAM \x01\xff", 17);  // a user's bytes
  full.covered = LedgerEntry::Folder{2049, 131};
  full.attachment = LedgerEntry::Attachment{{930, true, 2049}, "/run/kelvane/covered/1000/901"};
  LedgerEntry adopted = full;
  adopted.mount.unique = false;
  adopted.covered.reset();
  adopted.attachment.reset();
  adopted.mountPath = "/srv/x";
  for (const LedgerEntry& entry : {full, adopted}) {
    std::optional<LedgerEntry> back = decodeLedgerEntry(encodeLedgerEntry(entry));
    ASSERT_TRUE(back);
    // Kept for messages only, as far as it is text.
    EXPECT_TRUE(back->mountPath.starts_with(entry.mountPath.substr(0, 6))) << back->mountPath;
    // The path may come back altered, so it is put back by hand; the comparison then judges the
    // other fields.
    back->mountPath = entry.mountPath;
    EXPECT_EQ(*back, entry);
  }
  // Each of the two long texts carries one wrong value, an owner of -1 or a mountID given as a
  // string. Refusal is an empty result, not an exception, which would fail the test.
  for (const char* text : {"", "[]", "{}", R"({"mountID": 1})",
                           R"({"mountID":1,"unique":true,"device":2,"tableID":3,"owner":-1,)"
                           R"("sizeBytes":1,"mountPath":"/m","covered":null,"attachment":null})",
                           R"({"mountID":"1","unique":true,"device":2,"tableID":3,"owner":1,)"
                           R"("sizeBytes":1,"mountPath":"/m","covered":null,"attachment":null})"}) {
    EXPECT_EQ(decodeLedgerEntry(text), std::nullopt) << text;
  }
}

TEST(MountLedger, IsLiveOnlyWhileItsMountIsThere) {
  LedgerEntry entry;
  entry.mount = {901, true, 77};
  entry.tableID = 45;
  MountEntry same{45, 1, "/m", "tmpfs", "kelvane", "rw", "/", 77};
  MountEntry reused = same;  // the number again, for another file system
  reused.device = 78;
  // The row with device 78 comes first, so a search that stopped at the first row numbered 45
  // would fail here. The match is on tableID 45 and device 77 together; 901 stands in neither row.
  EXPECT_TRUE(MountLedger::isLive(entry, {reused, same}));
  EXPECT_FALSE(MountLedger::isLive(entry, {reused}));
  EXPECT_FALSE(MountLedger::isLive(entry, {}));
}

TEST(ReleasedRamDisks, TheirStateSurvivesItsFileAndNothingElseIsTaken) {
  const ReleasedWatches watches{
      {1, {{901, true, 77}, 1000, 16 << 20, true, 8 << 20}},
      {7, {{902, false, 78}, 0, 1 << 20, false, std::nullopt}},
      {-1, {{903, true, 79}, 1000, 1 << 20, true, std::nullopt}},  // one without a watch
  };
  // An empty state has to come back as an empty state. Were it to decode to nullopt, having no
  // watches would look the same as an unreadable file.
  for (const ReleasedWatches& state : {watches, ReleasedWatches{}}) {
    EXPECT_EQ(decodeReleasedWatches(encodeReleasedWatches(state)), state);
  }
  // The tail that the broken records below share, so that what is wrong with each lies in its own
  // first part.
  const std::string one = R"("mountID":1,"unique":true,"device":2,"bytes":3,"detached":true)";
  // A wd of 0 is refused although -1 is taken above. The owner 4294967295 is 2^32 - 1, which as a
  // uid_t is -1, the value that stands for no user.
  for (const std::string& text :
       {std::string(""), std::string("[]"), std::string("{}"),
        R"({"watches":[{"wd":1,"owner":1,)" + one + "}]}",  // no "held"
        R"({"watches":[{"wd":0,"owner":1,"held":null,)" + one + "}]}",
        R"({"watches":[{"wd":"1","owner":1,"held":null,)" + one + "}]}",
        R"({"watches":[{"wd":1,"owner":4294967295,"held":null,)" + one + "}]}",
        R"({"watches":[{"wd":1,"owner":1,"held":"1",)" + one + "}]}"}) {
    EXPECT_EQ(decodeReleasedWatches(text), std::nullopt) << text;
  }
}

TEST(MemoryBudget, TheConfigurationSetsAUsersBudgetOrNothing) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> mb;  // nullopt with `bad`: refused
    bool bad = false;
  };
  // The twenty nines are about 10^20, too large for 64 bits even before megabytes become bytes;
  // 2^44 fits as a number and fails only when multiplied by 2^20.
  const Row rows[] = {
      {"", std::nullopt},
      {"# nothing set\n\n   \n", std::nullopt},
      {"user-ram-disks-mb = 8192\n", 8192},
      {"  user-ram-disks-mb=512  \n# later lines win\nuser-ram-disks-mb = 1024", 1024},
      {"user-ram-disks-mb = 0\n", 0},  // users may have none
      {"user-ram-disks-mb = -5\n", std::nullopt, true},
      {"user-ram-disks-mb = 8G\n", std::nullopt, true},
      {"user-ram-disks-mb =\n", std::nullopt, true},
      {"user-ram-disks-mb = 99999999999999999999\n", std::nullopt, true},
      {"user-ram-disks-mb = 17592186044416\n", std::nullopt, true},  // 2^44 MB: bytes overflow
      {"user-ram-disk-mb = 8192\n", std::nullopt, true},             // a misspelt key
      {"8192\n", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.bad) {
      EXPECT_THROW(userBudgetMBIn(row.text), std::invalid_argument);
    } else {
      // Comparing optionals keeps 0, a budget of nothing, apart from nullopt, where no line sets
      // one.
      EXPECT_EQ(userBudgetMBIn(row.text), row.mb);
    }
  }
}

// What root wrote holds, and a file that says nothing clear lets users have
// nothing: root meant a budget other than the default.
TEST(MemoryBudget, AUsersBudgetIsWhatTheFileSaysAndNoneWhenItDoesNotParse) {
  // The file written below belongs to whoever runs the test, so it is root's only when root runs
  // it.
  if (::geteuid() != 0) GTEST_SKIP() << "only a file of root's is read";
  // The cast comes before the shift because 24 << 30 does not fit an int.
  const std::uint64_t machine = std::uint64_t{24} << 30;
  testing::TempDir temp;
  const auto file = temp / "helper.conf";
  struct Row {
    const char* text;
    std::uint64_t bytes;
    std::string source;
  };
  const Row rows[] = {
      {"user-ram-disks-mb = 512\n", 512u << 20, "set in " + file.string()},
      {"user-ram-disks-mb = 0\n", 0, "set in " + file.string()},
      {"user-ram-disks-mb = 8G\n", 0,
       "none while " + file.string() +
           " does not parse, line 1: \"user-ram-disks-mb = 8G\": expected \"user-ram-disks-mb = "
           "<MB>\""},
      {"user-ram-disk-mb = 512\n", 0,  // a misspelt key
       "none while " + file.string() +
           " does not parse, line 1: \"user-ram-disk-mb = 512\": expected \"user-ram-disks-mb = "
           "<MB>\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The mode is set outright after each write, so that no umask decides it: a file others may
    // write would be passed over, as the end of this test shows.
    testing::writeTextFile(file, row.text);
    ::chmod(file.c_str(), 0644);
    const MemoryBudget budget = memoryBudgetFor(1000, machine, file);
    EXPECT_EQ(budget.bytes, row.bytes);
    EXPECT_EQ(budget.source, row.source);
    // Checked on every row, so neither a budget of 0 nor a line that does not parse limits uid 0.
    EXPECT_EQ(memoryBudgetFor(0, machine, file).bytes, machine) << "root's is the machine's";
  }
  // A file others may change says nothing: the default holds.
  testing::writeTextFile(file, "user-ram-disks-mb = 0\n");
  ::chmod(file.c_str(), 0666);
  // The 0 in the file is not applied: uid 1000 gets 12 GiB, half of 24. A file with mode 0644 that
  // does not parse gives 0 instead.
  EXPECT_EQ(memoryBudgetFor(1000, machine, file).bytes, machine / 2);
}

TEST(MemoryBudget, RootHasTheMachineAndUsersHalfWithoutAFile) {
  const std::uint64_t machine = std::uint64_t{24} << 30;
  EXPECT_EQ(memoryBudgetFor(0, machine, "/nonexistent/helper.conf").bytes, machine);
  // A missing file is no error and counts as nothing set, unlike one that does not parse, which
  // leaves users with 0.
  const MemoryBudget user = memoryBudgetFor(1000, machine, "/nonexistent/helper.conf");
  EXPECT_EQ(user.bytes, machine / 2);
  EXPECT_EQ(user.source, "half of this machine's memory and swap");
}

}  // namespace
}  // namespace kelvane::helper
