// The errors of the disk-image backends. Both backends have the same five
// cases and texts; they differ in their type and in the key of their tag.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace kelvane {

struct DiskImageBackendErrorCases {
  struct CommandFailed {  // a tool exited with a status other than 0
    std::string command;  // tool name and arguments, e.g. "diskutil unmount disk6s1"
    std::int32_t exitCode = 0;
    std::string stderr;
    bool operator==(const CommandFailed&) const = default;
    std::string describe() const;
  };
  struct UnexpectedOutput {  // a tool's output lacked what was needed
    std::string command;
    std::string detail;
    bool operator==(const UnexpectedOutput&) const = default;
    std::string describe() const { return command + " returned unexpected output: " + detail; }
  };
  struct NotMounted {  // part of the contract; nothing raises it yet
    std::string mountPath;
    bool operator==(const NotMounted&) const = default;
    std::string describe() const { return "No RAM disk is mounted at " + mountPath + "."; }
  };
  struct DeviceResolutionFailed {  // no device or mount point could be found
    std::string mountPath;
    std::string detail;
    bool operator==(const DeviceResolutionFailed&) const = default;
    std::string describe() const;
  };
  struct ResourceBusy {  // unmount or detach refused: files are in use
    std::string device;
    std::string stderr;
    bool operator==(const ResourceBusy&) const = default;
    std::string describe() const { return "RAM disk " + device + " is busy: " + stderr; }
  };
};

class DiskImageBackendError
    : public CaseError<DiskImageBackendErrorCases, DiskImageBackendErrorCases::CommandFailed,
                       DiskImageBackendErrorCases::UnexpectedOutput,
                       DiskImageBackendErrorCases::NotMounted,
                       DiskImageBackendErrorCases::DeviceResolutionFailed,
                       DiskImageBackendErrorCases::ResourceBusy> {
 public:
  // {<tag key>: the case's name, e.g. "resourceBusy"}
  std::optional<DiagnosticMap> tags() const override;
  // Equal when of the same backend, case and payload.
  bool operator==(const DiskImageBackendError& other) const {
    return tagKey_ == other.tagKey_ && errorCase() == other.errorCase();
  }

 protected:
  DiskImageBackendError(Case c, std::string tagKey)
      : CaseError(std::move(c)), tagKey_(std::move(tagKey)) {}

 private:
  std::string tagKey_;
};

class APFSBackendError final : public DiskImageBackendError {
 public:
  explicit APFSBackendError(Case c) : DiskImageBackendError(std::move(c), "apfs_backend_code") {}
};

class HFSPlusBackendError final : public DiskImageBackendError {
 public:
  explicit HFSPlusBackendError(Case c)
      : DiskImageBackendError(std::move(c), "hfsplus_backend_code") {}
};

}  // namespace kelvane
