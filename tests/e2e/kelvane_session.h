// A home, a real helper on a temporary socket, and the user kelvane runs as:
// root (parameter false) or the unprivileged test user (true). Needs root.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/e2e/helper_fixture.h"
#include "tests/e2e/kelvane_runner.h"
#include "tests/support/test_support.h"

namespace kelvane::e2e {

// A home, a helper, and the user kelvane runs as: root, or the test user.
class KelvaneSession : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper and its mounts need root";
    std::filesystem::permissions(user.root(), std::filesystem::perms(0755));
    helperFolder = user.root() / "helper";
    std::filesystem::create_directory(helperFolder);
    helper = std::make_unique<RunningHelper>(helperFolder);
    user.useHelper(helper->socketPath());
    if (asUnprivileged()) {
      testUser = std::make_unique<TestUser>();
      user.actAs(*testUser);
    }
  }
  void TearDown() override {
    if (HasFailure() && helper) std::cerr << "helper log:\n" << helper->log();
  }

  bool asUnprivileged() const { return GetParam(); }
  uid_t uid() const { return testUser ? testUser->uid : 0; }
  nlohmann::json registry() const {
    return nlohmann::json::parse(testing::readTextFile(user.registryFile()));
  }
  std::string home() const { return user.home().string(); }
  // Makes kelvane run `body`, a shell script, as its rclone (RDM_RCLONE).
  // The script finds a folder anyone may write to in $c and returns the
  // folder; what it does there is the test's business.
  std::filesystem::path useRCloneWrapper(const std::string& body);

  UserHome user;
  std::filesystem::path helperFolder;
  std::unique_ptr<RunningHelper> helper;
  std::unique_ptr<TestUser> testUser;
};

// A shell command run in the background in `folder`, as `user` (root when
// none); killed with its process group when the object goes.
class UserProcess {
 public:
  UserProcess(const TestUser* user, const std::string& script, const std::filesystem::path& folder);
  ~UserProcess() { stop(); }
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Gives everything at and below `path` to `user` (when there is one).
void giveTo(const std::filesystem::path& path, const TestUser* user);

}  // namespace kelvane::e2e
