#include <gtest/gtest.h>

#include "protocol/helper_identity.h"
#include "tests/support/test_support.h"

namespace kelvane {
namespace {

TEST(SystemdUnits, TheHelperSharesTheHostsMountsAndItsSocketIsOpenToUsers) {
  const std::string service = testing::readTextFile(KELVANE_UNIT_DIR "/KelvaneHelper.service");
  const std::string socket = testing::readTextFile(KELVANE_UNIT_DIR "/KelvaneHelper.socket");
  ASSERT_FALSE(service.empty());
  // Each of these gives the service a mount namespace of its own, where its
  // mounts would never reach the user.
  for (const char* setting : {"\nPrivateMounts", "\nPrivateTmp", "\nProtectSystem", "\nProtectHome",
                              "\nMountFlags", "\nTemporaryFileSystem", "\nBindPaths"}) {
    EXPECT_EQ(service.find(setting), std::string::npos) << setting;
  }
  EXPECT_NE(socket.find("\nListenStream=" + HelperIdentity::defaultSocketPath() + "\n"),
            std::string::npos)
      << socket;
  EXPECT_NE(socket.find("\nSocketMode=0666\n"), std::string::npos);
  EXPECT_NE(service.find("\nExecStart=/"), std::string::npos);
}

}  // namespace
}  // namespace kelvane
