// The errors of all sync work, with the texts the user reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace kelvane {

struct SyncErrorCases {
  struct SyncFailed {
    std::string reason;
    std::optional<std::int32_t> exitCode;
    std::optional<std::string> stderr;  // rclone's raw standard error
    std::string describe() const { return "Sync failed: " + reason; }
  };
  struct Interrupted {  // the disk went away while copying
    std::optional<std::string> stderr;
    std::string describe() const;
  };
  struct PartialSave {  // the snapshot is saved; the folder could not be updated
    std::optional<std::string> stderr;
    std::optional<std::string> reason = std::nullopt;  // why the copy into the folder failed
    std::string describe() const;
  };
  struct PartialSaveDataPreserved {
    std::string recoveredPath;  // not shown in the text
    std::string describe() const;
  };
};

class SyncError
    : public CaseError<SyncErrorCases, SyncErrorCases::SyncFailed, SyncErrorCases::Interrupted,
                       SyncErrorCases::PartialSave, SyncErrorCases::PartialSaveDataPreserved> {
 public:
  using CaseError::CaseError;

  // Equal when the texts are equal: exit codes, standard error and the
  // recovered path take no part.
  bool operator==(const SyncError& other) const { return description() == other.description(); }

  // {"exit_code": N} for SyncFailed with an exit code; otherwise none.
  std::optional<DiagnosticMap> tags() const override;
  // "rclone-error.log" (text/plain) with the standard error, when there is any.
  std::optional<ErrorAttachment> attachment() const override;
};

}  // namespace kelvane
