#include "core/sync/sync_error.h"

namespace kelvane {
namespace {

std::string describe(const SyncError::Case& c) {
  return std::visit(
      Overloaded{
          [](const SyncError::SyncFailed& e) { return "Sync failed: " + e.reason; },
          [](const SyncError::Interrupted&) {
            return std::string(
                "Sync was interrupted because the disk was ejected. Your save may be incomplete "
                "\u2014 try ejecting through the app next time.");
          },
          [](const SyncError::PartialSave&) {
            return std::string(
                "Your latest changes were saved to Kelvane's internal snapshot, but your folder "
                "could not be updated and still has its previous contents. Your data is safe "
                "\u2014 it will be restored automatically the next time you mount this disk.");
          },
          [](const SyncError::PartialSaveDataPreserved&) {
            return std::string(
                "The disk was removed, but its last save could not be written to your folder, "
                "which still has its previous contents.\nYour files are safely preserved in an "
                "internal path.");
          },
      },
      c);
}

}  // namespace

SyncError::SyncError(Case c) : RAMDiskError(describe(c)), case_(std::move(c)) {}

std::optional<DiagnosticMap> SyncError::tags() const {
  if (const auto* failed = std::get_if<SyncFailed>(&case_); failed && failed->exitCode) {
    return DiagnosticMap{{"exit_code", std::int64_t{*failed->exitCode}}};
  }
  return std::nullopt;
}

std::optional<ErrorAttachment> SyncError::attachment() const {
  const std::optional<std::string>* stderr =
      std::visit(Overloaded{
                     [](const SyncFailed& e) { return &e.stderr; },
                     [](const Interrupted& e) { return &e.stderr; },
                     [](const PartialSave& e) { return &e.stderr; },
                     [](const PartialSaveDataPreserved&) -> const std::optional<std::string>* {
                       return nullptr;
                     },
                 },
                 case_);
  if (stderr == nullptr || !*stderr) return std::nullopt;
  return ErrorAttachment{"rclone-error.log", "text/plain", **stderr};
}

}  // namespace kelvane
