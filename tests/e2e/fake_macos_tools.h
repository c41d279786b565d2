// hdiutil, diskutil and ditto faked at their macOS paths (/usr/bin/hdiutil,
// /usr/sbin/diskutil, /usr/bin/ditto) inside a private mount namespace:
// overlays on /usr/bin and /usr/sbin add the stubs, and a copy of the
// password file can move users' home folders, and an overlay on /dev takes
// the device nodes of the disks the fakes attach. The helper is started in the
// namespace (namespaceWrapper) and kelvane joins it (joining), so both see
// the tools and every mount the tools make. Nothing changes outside; the
// mounts go with the namespace. Needs root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::e2e {

class FakeMacOSTools {
 public:
  // Stubs, state and the password file copy go into `folder`. `homes`
  // gives users (by name) another home folder in the namespace.
  FakeMacOSTools(const std::filesystem::path& folder,
                 const std::vector<std::pair<std::string, std::filesystem::path>>& homes);

  // A program and its arguments that run what follows them in a new
  // namespace set up as above.
  std::vector<std::string> namespaceWrapper() const;
  // A program and its arguments that run what follows them in the mount
  // namespace of the process `pid`.
  static std::vector<std::string> joining(pid_t pid);
  // Runs `command` (a program and its arguments) in the mount namespace of
  // the process `pid`; its standard output.
  static std::string runJoining(pid_t pid, const std::vector<std::string>& command);

  // The tool calls since the last take, one per call: the tool and its
  // arguments, separated by single spaces.
  std::vector<std::string> takeCalls();

 private:
  std::filesystem::path folder_;
  std::size_t taken_ = 0;
};

}  // namespace kelvane::e2e
