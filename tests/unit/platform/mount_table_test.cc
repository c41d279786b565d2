/*
 * Checks on fixed text how mount table lines become entries and how one option's value is picked
 * out; only the malformed-line test also reads this process's real table.
 */
#include "platform/mount_table.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace kelvane {
namespace {

TEST(MountTable, ReadsTheFieldsAroundTheOptionalOnes) {
  // One, two or no optional fields before the lone "-" must not shift the type, source and options
  // after it.
  const auto entries = parseMountTable(
      "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "37 36 0:40 / /home/a/with\\040space rw shared:2 master:3 - tmpfs kelvane rw,uid=1000\n"
      "38 36 0:41 / /x\\012y\\134z rw - tmpfs my\\040source rw\n"
      "39 36 0:42 / /no/super/options rw - fuse.sshfs host:\n"
      "40 36 0:43 / /empty/source rw - tmpfs  rw,size=1024k,uid=1001\n");
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (MountEntry{36, 35, "/mnt/parent", "ext3", "/dev/root",
                                    "rw,errors=continue", "/mnt1", makedev(98, 0)}));
  EXPECT_EQ(entries[1], (MountEntry{37, 36, "/home/a/with space", "tmpfs", "kelvane", "rw,uid=1000",
                                    "/", makedev(0, 40)}));
  // Escapes are three octal digits: \012 is 10, a newline, and \134 is 92, a backslash.
  EXPECT_EQ(entries[2].mountPoint, "/x\ny\\z");
  EXPECT_EQ(entries[2].source, "my source");
  EXPECT_EQ(entries[3].fileSystemType, "fuse.sshfs");
  EXPECT_EQ(entries[3].superOptions, "");
  // Two spaces in a row mean an empty source; the options must not slide into its place.
  EXPECT_EQ(entries[4].source, "");
  EXPECT_EQ(entries[4].superOptions, "rw,size=1024k,uid=1001");
}

TEST(MountTable, SkipsLinesOfAnotherForm) {
  for (const char* text :
       {"", "\n", "garbage\n", "1 2 3 4 5 6 - tmpfs\n", "x 1 0:1 / /a rw - tmpfs s rw\n",
        "1 2 0:1 / /a rw no-separator\n", "1 2 0:1 / /a\\0 rw - t s o\n"}) {
    const auto entries = parseMountTable(text);
    EXPECT_LE(entries.size(), 1u) << text;
    // An entry from any text but the last fails here, as its mount point would differ.
    for (const auto& e : entries) EXPECT_EQ(e.mountPoint, "/a\\0") << text;  // too short to decode
  }
  EXPECT_FALSE(readMountTable().empty());  // this process's own
}

TEST(MountTable, OptionValues) {
  EXPECT_EQ(optionValue("rw,size=16k,uid=1000,gid=5", "uid"), "1000");
  // The whole key must match: "xuid=1" ends in "uid=1" but is passed over.
  EXPECT_EQ(optionValue("rw,xuid=1,uid=2", "uid"), "2");
  EXPECT_EQ(optionValue("rw,uid", "uid"), "");
  EXPECT_EQ(optionValue("", "uid"), "");
}

}  // namespace
}  // namespace kelvane
