// The real KelvaneHelper on a temporary socket, and a test user to call it
// as. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::e2e {

// An unprivileged user, "kelvane-e2e" unless named, created on first use.
struct TestUser {
  explicit TestUser(std::string name = "kelvane-e2e");
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A KelvaneHelper child listening on `folder`/helper.sock; its log goes to
// `folder`/helper.log, its run directory is `folder`/run (unless
// `extraArguments` give another) and its
// configuration file `folder`/helper.conf. Stopped when the object goes.
class RunningHelper {
 public:
  enum class Start { ownSocket, socketActivated };
  // ownSocket: KelvaneHelper --socket PATH. socketActivated: the socket is
  // made by systemd-socket-activate and passed as systemd passes it.
  // `home` is the helper's HOME, whose Library/Containers tree is reserved.
  // `wrapper` (a program and its arguments) starts the helper, e.g. in a
  // mount namespace of its own; it must exec the helper in its place.
  RunningHelper(const std::filesystem::path& folder, std::vector<std::string> extraArguments = {},
                Start start = Start::ownSocket, const std::string& home = "/root",
                const std::vector<std::string>& wrapper = {});
  ~RunningHelper();
  RunningHelper(const RunningHelper&) = delete;
  RunningHelper& operator=(const RunningHelper&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::filesystem::path& runDirectory() const { return runDirectory_; }
  std::string log() const;
  bool isRunning() const;
  pid_t pid() const { return pid_; }
  // Waits for the helper to end; its exit status, or 128 + the signal
  // that ended it.
  int waitForExit();

 private:
  std::string socketPath_;
  std::filesystem::path logPath_;
  std::filesystem::path runDirectory_;
  pid_t pid_ = -1;
};

// Copies the test programs where any user may run them (the build folder
// may be private to root), into `folder`.
struct TestPrograms {
  explicit TestPrograms(const std::filesystem::path& folder);
  std::string helperCall;
  std::string renameRacer;  // rename_racer.cc
};

// Runs kelvane_helper_call as `user` (root when user is null) and returns
// what it printed, without the line feed.
std::string callHelper(const TestPrograms& programs, const TestUser* user,
                       const std::string& socket, const std::string& payload,
                       long declaredLength = -1);

// The mount options (field 6) and super options (last field) of the mount
// at `path` in /proc/self/mountinfo; empty when none.
std::string mountOptionsAt(const std::string& path);

}  // namespace kelvane::e2e
