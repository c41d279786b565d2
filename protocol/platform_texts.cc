/*
 * Builds pairs of user messages, one worded for macOS and one for Linux. Each call assembles its
 * strings from its arguments and keeps no state, so calls may come in any order. The braces fill
 * PlatformText by position, macOS first and onLinux second; swapped, they would still compile but
 * give the other system's advice.
 */
#include "protocol/platform_texts.h"

namespace kelvane::PlatformTexts {

PlatformText helperUnavailable() {
  return {
      "Helper tool unavailable. Check that it is enabled in System Settings > General > Login "
      "Items & Extensions.",
      "Helper tool unavailable. Check that it is enabled: `systemctl status "
      "KelvaneHelper.socket`."};
}

PlatformText helperNotResponding() {
  return {
      "Helper tool not responding. It may need approval in System Settings > General > Login "
      "Items & Extensions.",
      "Helper tool not responding. It may have failed as it started: `journalctl -u "
      "KelvaneHelper`."};
}

PlatformText helperTimedOut(double timeoutSeconds) {
  // The cast drops the fraction: 2.9 reads "2s" and 0.5 reads "0s". The value must be finite and
  // fit a long long, or the conversion is undefined.
  const std::string head = "Helper did not respond within " +
                           std::to_string(static_cast<long long>(timeoutSeconds)) +
                           "s. The helper may be crash-looping on launch. ";
  return {head +
              "Check Console.app for a crash report from \"KelvaneHelper\" -- a Launch Constraint "
              "Violation usually requires removing the app from Login Items & Extensions and "
              "rebooting.",
          head +
              "Check `journalctl -u KelvaneHelper` for a crash report from \"KelvaneHelper\" -- "
              "`systemctl restart KelvaneHelper.socket` starts it afresh."};
}

PlatformText rcloneMissing() {
  return {
      "rclone binary not found. Install Kelvane.app or rclone (Homebrew: `brew install "
      "rclone`). Override with RDM_RCLONE=/path/to/rclone.",
      "rclone binary not found. Install rclone (Debian: `apt install rclone`). Override with "
      "RDM_RCLONE=/path/to/rclone."};
}

PlatformText mountFailed(int code, const std::string& description) {
  // Code 13 with "Permission denied" gives "mount_tmpfs failed (exit 13): Permission denied" and
  // "tmpfs mount failed: Permission denied (errno 13)".
  return {"mount_tmpfs failed (exit " + std::to_string(code) + "): " + description,
          "tmpfs mount failed: " + description + " (errno " + std::to_string(code) + ")"};
}

PlatformText syncInterrupted() {
  return {
      "Sync was interrupted because the disk was ejected. Your save may be incomplete "
      "\u2014 try ejecting through the app next time.",
      "Sync was interrupted because the RAM disk was unmounted while it was copied. Your save "
      "may be incomplete \u2014 unmount it with `kelvane unmount` next time."};
}

PlatformText rcloneNotInBundle() {
  // Borrows the Linux half of rcloneMissing(), so an edit to that text changes this one too.
  return {"rclone binary not found in app bundle. Reinstall the app.", rcloneMissing().onLinux};
}

PlatformText createDirectoryDenied(const std::string& path, const std::string& reason) {
  // Only the Linux text carries the reason. The full stop is added here, so the reason must come
  // without one.
  return {"Cannot create directory at " + path + ". Full Disk Access is required.",
          "Cannot create directory at " + path + ": " + reason + "."};
}

PlatformText mountDenied(const std::string& path, const std::string& reason) {
  return {"Cannot mount RAM disk at " + path + ". Full Disk Access is required.",
          "Cannot mount RAM disk at " + path + ": " + reason + "."};
}

}  // namespace kelvane::PlatformTexts
