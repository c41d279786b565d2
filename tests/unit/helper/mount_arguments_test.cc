/*
 * Checks the argument list built for mount_tmpfs: the size in megabytes with an m suffix, then the
 * optional nobrowse pair, and the folder last.
 */
#include <gtest/gtest.h>

#include "helper/helper_service.h"

namespace kelvane::helper {
namespace {

TEST(MountTmpfsArguments, NobrowseAddsAnOption) {
  EXPECT_EQ(mountTmpfsArguments(512, false, "/Users/a/RAM"),
            (std::vector<std::string>{"-s", "512m", "/Users/a/RAM"}));
  EXPECT_EQ(mountTmpfsArguments(512, true, "/Users/a/RAM"),
            (std::vector<std::string>{"-s", "512m", "-o", "nobrowse", "/Users/a/RAM"}));
  EXPECT_EQ(mountTmpfsArguments(2048, false, "/x y").at(1), "2048m");
}

}  // namespace
}  // namespace kelvane::helper
