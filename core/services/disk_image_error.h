// The errors of the disk-image backends. Both backends have the same five
// cases and texts; they differ in their type and in the key of their tag.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/errors.h"

namespace kelvane {

class DiskImageBackendError : public RAMDiskError {
 public:
  struct CommandFailed {  // a tool exited with a status other than 0
    std::string command;  // tool name and arguments, e.g. "diskutil unmount disk6s1"
    std::int32_t exitCode = 0;
    std::string stderr;
    bool operator==(const CommandFailed&) const = default;
  };
  struct UnexpectedOutput {  // a tool's output lacked what was needed
    std::string command;
    std::string detail;
    bool operator==(const UnexpectedOutput&) const = default;
  };
  struct NotMounted {  // part of the contract; nothing raises it yet
    std::string mountPath;
    bool operator==(const NotMounted&) const = default;
  };
  struct DeviceResolutionFailed {  // no device or mount point could be found
    std::string mountPath;
    std::string detail;
    bool operator==(const DeviceResolutionFailed&) const = default;
  };
  struct ResourceBusy {  // unmount or detach refused: files are in use
    std::string device;
    std::string stderr;
    bool operator==(const ResourceBusy&) const = default;
  };
  using Case = std::variant<CommandFailed, UnexpectedOutput, NotMounted, DeviceResolutionFailed,
                            ResourceBusy>;

  const Case& errorCase() const { return case_; }
  // {<tag key>: the case's name, e.g. "resourceBusy"}
  std::optional<DiagnosticMap> tags() const override;

 protected:
  DiskImageBackendError(Case c, std::string tagKey);
  bool sameCase(const DiskImageBackendError& other) const { return case_ == other.case_; }

 private:
  Case case_;
  std::string tagKey_;
};

class APFSBackendError final : public DiskImageBackendError {
 public:
  explicit APFSBackendError(Case c) : DiskImageBackendError(std::move(c), "apfs_backend_code") {}
  bool operator==(const APFSBackendError& other) const { return sameCase(other); }
};

class HFSPlusBackendError final : public DiskImageBackendError {
 public:
  explicit HFSPlusBackendError(Case c)
      : DiskImageBackendError(std::move(c), "hfsplus_backend_code") {}
  bool operator==(const HFSPlusBackendError& other) const { return sameCase(other); }
};

}  // namespace kelvane
