/*
 * Checks how byte counts become the text and percentages of a volume's capacity, and what the
 * system probes answer for real paths. The arithmetic runs on hand-built figures, given as total
 * and then free, so used is the difference of the two. The probe tests ask the running system
 * about / and /proc, so they depend on a Linux file tree.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/system/mount_point_probe.h"
#include "core/system/volume_capacity.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1073741824;

TEST(VolumeCapacity, FormatsByTheBasis) {
  struct Case {
    std::int64_t value, basis;
    const char* text;
  };
  // The basis alone picks the unit: from 1024 MB up it is GB with one decimal, below that whole
  // MB. So 100 MB against 2 GB is 100 / 1024 = 0.098, shown as 0.1 GB.
  const Case cases[] = {
      {256 * MiB, 512 * MiB, "256 MB"},
      {512 * MiB, 512 * MiB, "512 MB"},
      {1023 * MiB, 1023 * MiB, "1023 MB"},
      {1024 * MiB, 1024 * MiB, "1.0 GB"},
      {100 * MiB, 2 * GiB, "0.1 GB"},
      {2 * GiB, 2 * GiB, "2.0 GB"},
      {0, 768 * MiB, "0 MB"},
      {MiB / 2 + 1, MiB, "1 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.value, c.basis), c.text);
  EXPECT_EQ((VolumeCapacity{512 * MiB, 256 * MiB}).usageDescription(), "256 MB / 512 MB");
  EXPECT_EQ((VolumeCapacity{2 * GiB, 2 * GiB - 100 * MiB}).usageDescription(), "0.1 GB / 2.0 GB");
}

TEST(VolumeCapacity, PercentRoundsHalvesAwayFromZero) {
  EXPECT_EQ((VolumeCapacity{768 * MiB, 512 * MiB}).usedPercent(), 33);
  // An exact half tells the rounding modes apart: half-to-even would give 12 here.
  EXPECT_EQ((VolumeCapacity{8, 7}).usedPercent(), 13);  // 12.5
  EXPECT_EQ((VolumeCapacity{8, 3}).usedPercent(), 63);  // 62.5
  EXPECT_EQ((VolumeCapacity{3, 1}).usedPercent(), 67);
  // A zero total must give 0 instead of dividing by it.
  EXPECT_EQ((VolumeCapacity{0, 0}).usedPercent(), 0);
  EXPECT_DOUBLE_EQ((VolumeCapacity{4, 1}).usedFraction(), 0.75);
  EXPECT_DOUBLE_EQ((VolumeCapacity{0, 0}).usedFraction(), 0.0);
}

TEST(VolumeCapacity, FiguresAreClampedAndAZeroSizeHasNone) {
  // Free is held between zero and the total, which keeps used in the same range.
  EXPECT_EQ(VolumeCapacity::fromFilesystemFigures(100, 250), (VolumeCapacity{100, 100}));
  EXPECT_EQ(VolumeCapacity::fromFilesystemFigures(100, 250)->usedPercent(), 0);
  EXPECT_EQ(VolumeCapacity::fromFilesystemFigures(100, -5), (VolumeCapacity{100, 0}));
  EXPECT_EQ(VolumeCapacity::fromFilesystemFigures(0, 0), std::nullopt);
}

TEST(FilesystemCapacityProbe, ReadsARealFileSystemAndNothingForAMissingPath) {
  auto root = FilesystemCapacityProbe::capacity("/");
  ASSERT_TRUE(root);
  EXPECT_GT(root->totalBytes, 0);
  EXPECT_LE(root->freeBytes, root->totalBytes);
  EXPECT_EQ(FilesystemCapacityProbe::capacity("/no/such/path"), std::nullopt);
}

TEST(MountPointProbe, TheOneRule) {
  testing::TempDir temp;
  std::filesystem::create_directory(temp / "plain");
  std::filesystem::create_directory_symlink("/", temp / "link-to-root");
  std::filesystem::create_directory_symlink("/proc", temp / "link-to-proc");
  // A link to a mount point does not count as one, even with a trailing slash, which would make a
  // plain path lookup follow the link.
  const std::pair<std::string, bool> cases[] = {
      {"/", true},
      {"/proc", true},
      {"/proc/", true},
      {(temp / "plain").string(), false},
      {(temp / "link-to-root").string(), false},
      {(temp / "link-to-proc").string(), false},
      {(temp / "link-to-proc").string() + "/", false},
      {(temp / "missing").string(), false},
      {"", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(MountPointProbe::isMountPoint(path), expected) << path;
  }
}

}  // namespace
}  // namespace kelvane
