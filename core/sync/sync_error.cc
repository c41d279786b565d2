/*
 * Turns each kind of sync failure into the sentence the user reads and into diagnostic data for a
 * report. The cases word themselves in describe(), while tags() and attachment() check which case
 * the error holds and take out its exit code or rclone's output. Neither changes the error.
 */
#include "core/sync/sync_error.h"

#include "protocol/platform_texts.h"

namespace kelvane {
std::string SyncErrorCases::Interrupted::describe() const {
  return PlatformTexts::syncInterrupted().onLinux;
}

// With the reason "disk full" the text reads "failed (disk full), so the folder"; without one the
// brackets go too.
std::string SyncErrorCases::PartialSave::describe() const {
  // A copy that failed part-way has changed some files and not others.
  return "Your latest changes were saved to Kelvane's internal snapshot, but copying them "
         "into your folder failed" +
         (reason ? " (" + *reason + ")" : std::string()) +
         ", so the folder may hold some of them beside its previous contents. Your data is "
         "safe \u2014 it will be restored automatically the next time you mount this disk.";
}

std::string SyncErrorCases::PartialSaveDataPreserved::describe() const {
  return "The disk was removed, but its last save could not be written to your folder, "
         "which still has its previous contents.\nYour files are safely preserved in an "
         "internal path.";
}

std::optional<DiagnosticMap> SyncError::tags() const {
  // Tests that a code is present, not its value, so exit code 0 is tagged too.
  if (const auto* failed = std::get_if<SyncFailed>(&errorCase()); failed && failed->exitCode) {
    return DiagnosticMap{{"exit_code", std::int64_t{*failed->exitCode}}};
  }
  return std::nullopt;
}

std::optional<ErrorAttachment> SyncError::attachment() const {
  // Points into the held case, so nothing is copied until the attachment is built.
  const std::optional<std::string>* stderr =
      std::visit(Overloaded{
                     [](const SyncFailed& e) { return &e.stderr; },
                     [](const Interrupted& e) { return &e.stderr; },
                     [](const PartialSave& e) { return &e.stderr; },
                     [](const PartialSaveDataPreserved&) -> const std::optional<std::string>* {
                       // The return type is spelled out because std::visit needs the same one from
                       // every lambda, and a bare nullptr would deduce another.
                       return nullptr;
                     },
                 },
                 errorCase());
  // Null means the case has no such field, an empty optional that no output was recorded; a
  // present but empty string is still attached.
  if (stderr == nullptr || !*stderr) return std::nullopt;
  return ErrorAttachment{"rclone-error.log", "text/plain", **stderr};
}

}  // namespace kelvane
