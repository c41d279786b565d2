/*
 * Pins the exact wording of user-facing messages that exist in a macOS and a Linux form. Each
 * table row calls one PlatformTexts function, and the loop compares both forms with literals,
 * checks the opening they share and searches the Linux form for macOS terms. The last checks tie
 * two HelperMessages to the same Linux texts, so the helper client's wording cannot drift from the
 * table.
 */
#include "protocol/platform_texts.h"

#include <gtest/gtest.h>

#include "protocol/helper_exchange.h"

namespace kelvane {
namespace {

// Each text that sends a user somewhere: the macOS original, kept word for
// word, and the Linux text said in its place, which begins the same way (so
// a reader or a script that knows the one knows the other) and names a
// Linux place instead.
TEST(PlatformTexts, EachMacOSOriginalHasALinuxCounterpartOfTheSameShape) {
  struct Case {
    // Holds both forms at once, so a single run checks the two wordings whatever system it runs
    // on.
    PlatformText text;
    std::string macOS;
    std::string onLinux;
    // Written out by hand up to where the two forms part, at times in the middle of a sentence:
    // "It may " goes on with "need approval" in one and "have failed" in the other. An empty
    // string matches any text, so such a row is checked for its wording but not for a common
    // opening.
    std::string sharedStart;
  };
  // Arguments are chosen to show in the result. A timeout of 30.7 must read 30s, cut and not
  // rounded to 31. The reason given to the two denied texts appears only in the Linux form, while
  // the 28 given to mountFailed is an exit status in one form and an errno in the other.
  const Case cases[] = {
      {PlatformTexts::helperUnavailable(),
       "Helper tool unavailable. Check that it is enabled in System Settings > General > Login "
       "Items & Extensions.",
       "Helper tool unavailable. Check that it is enabled: `systemctl status "
       "KelvaneHelper.socket`.",
       "Helper tool unavailable. Check that it is enabled"},
      {PlatformTexts::helperNotResponding(),
       "Helper tool not responding. It may need approval in System Settings > General > Login "
       "Items & Extensions.",
       "Helper tool not responding. It may have failed as it started: `journalctl -u "
       "KelvaneHelper`.",
       "Helper tool not responding. It may "},
      {PlatformTexts::helperTimedOut(30.7),
       "Helper did not respond within 30s. The helper may be crash-looping on launch. Check "
       "Console.app for a crash report from \"KelvaneHelper\" -- a Launch Constraint Violation "
       "usually requires removing the app from Login Items & Extensions and rebooting.",
       "Helper did not respond within 30s. The helper may be crash-looping on launch. Check "
       "`journalctl -u KelvaneHelper` for a crash report from \"KelvaneHelper\" -- `systemctl "
       "restart KelvaneHelper.socket` starts it afresh.",
       "Helper did not respond within 30s. The helper may be crash-looping on launch. Check "},
      {PlatformTexts::rcloneMissing(),
       "rclone binary not found. Install Kelvane.app or rclone (Homebrew: `brew install rclone`). "
       "Override with RDM_RCLONE=/path/to/rclone.",
       "rclone binary not found. Install rclone (Debian: `apt install rclone`). Override with "
       "RDM_RCLONE=/path/to/rclone.",
       "rclone binary not found. Install "},
      {PlatformTexts::createDirectoryDenied("/srv/x", "Permission denied"),
       "Cannot create directory at /srv/x. Full Disk Access is required.",
       "Cannot create directory at /srv/x: Permission denied.",
       "Cannot create directory at /srv/x"},
      {PlatformTexts::mountDenied("/srv/x", "Operation not permitted"),
       "Cannot mount RAM disk at /srv/x. Full Disk Access is required.",
       "Cannot mount RAM disk at /srv/x: Operation not permitted.",
       "Cannot mount RAM disk at /srv/x"},
      // The original's first word is the tool it ran, which Linux has not.
      {PlatformTexts::mountFailed(28, "No space left on device"),
       "mount_tmpfs failed (exit 28): No space left on device",
       "tmpfs mount failed: No space left on device (errno 28)", ""},
      {PlatformTexts::syncInterrupted(),
       "Sync was interrupted because the disk was ejected. Your save may be incomplete "
       "\u2014 try ejecting through the app next time.",
       "Sync was interrupted because the RAM disk was unmounted while it was copied. Your save "
       "may be incomplete \u2014 unmount it with `kelvane unmount` next time.",
       "Sync was interrupted because the "},
      {PlatformTexts::rcloneNotInBundle(),
       "rclone binary not found in app bundle. Reinstall the app.",
       "rclone binary not found. Install rclone (Debian: `apt install rclone`). Override with "
       "RDM_RCLONE=/path/to/rclone.",
       "rclone binary not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.macOS, c.macOS);
    EXPECT_EQ(c.text.onLinux, c.onLinux);
    // The opening is tested against each form separately, so a row whose sharedStart fits only one
    // of them fails and prints the form that differs.
    EXPECT_TRUE(c.text.macOS.starts_with(c.sharedStart)) << c.macOS;
    EXPECT_TRUE(c.text.onLinux.starts_with(c.sharedStart)) << c.onLinux;
    // Still of use after the exact comparison above: if a macOS term were put into both a Linux
    // text and its expected literal, the two would agree and only this search would fail. The
    // terms are matched as case-sensitive substrings, so "eject" also finds "ejected" and
    // "ejecting".
    for (const char* macOSPlace : {"System Settings", "Console.app", "Homebrew", "Kelvane.app",
                                   "Full Disk Access", "mount_tmpfs", "the app", "eject"}) {
      EXPECT_EQ(c.text.onLinux.find(macOSPlace), std::string::npos) << c.onLinux;
    }
  }
  // What the helper client says is the Linux text.
  EXPECT_EQ(HelperMessages::unavailable(), PlatformTexts::helperUnavailable().onLinux);
  // Compared with the function's result and not with a literal, so a change of wording needs an
  // edit in the table alone.
  EXPECT_EQ(HelperMessages::notResponding(), PlatformTexts::helperNotResponding().onLinux);
}

}  // namespace
}  // namespace kelvane
