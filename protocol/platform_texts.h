// The texts that send a user to a place of their system to mend something.
// Each has the macOS original, which names macOS places (System Settings,
// Console.app, Homebrew, Full Disk Access), and the Linux text this program
// says in its place: the same status, the same shape, a Linux place.
#pragma once

#include <string>

namespace kelvane {

struct PlatformText {
  std::string macOS;
  std::string onLinux;  // what this program says
};

namespace PlatformTexts {

// The helper's socket is missing or refuses (exit status 2).
PlatformText helperUnavailable();
// The helper closed the connection before it answered (exit status 2).
PlatformText helperNotResponding();
// No answer within the client's limit, in whole seconds (exit status 2).
PlatformText helperTimedOut(double timeoutSeconds);
// No rclone where it is looked for (exit status 7).
PlatformText rcloneMissing();
// A tmpfs that could not be mounted, for the errno `code` and its text.
// macOS names the tool it ran; Linux mounts with system calls.
PlatformText mountFailed(int code, const std::string& description);
// A copy cut off because the RAM disk went away under it (status 6).
PlatformText syncInterrupted();
// A copy asked of a runner that has no rclone to run (status 6).
PlatformText rcloneNotInBundle();
// The helper may not create a folder of `path` or mount over it. macOS
// blames a missing Full Disk Access (reply code 2); Linux has none, and
// says why the system refused (reply code 1), e.g. "Permission denied".
PlatformText createDirectoryDenied(const std::string& path, const std::string& reason);
PlatformText mountDenied(const std::string& path, const std::string& reason);

}  // namespace PlatformTexts
}  // namespace kelvane
