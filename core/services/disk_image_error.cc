/*
 * Supplies the longer error texts and the diagnostic tag shared by the disk-image backends.
 */
#include "core/services/disk_image_error.h"

namespace kelvane {
namespace {

using E = DiskImageBackendError;

// There is no catch-all, so a case added to the variant does not compile until it gets a name
// here.
const char* caseName(const E::Case& c) {
  return std::visit(Overloaded{
                        [](const E::CommandFailed&) { return "commandFailed"; },
                        [](const E::UnexpectedOutput&) { return "unexpectedOutput"; },
                        [](const E::NotMounted&) { return "notMounted"; },
                        [](const E::DeviceResolutionFailed&) { return "deviceResolutionFailed"; },
                        [](const E::ResourceBusy&) { return "resourceBusy"; },
                    },
                    c);
}

}  // namespace

std::string DiskImageBackendErrorCases::CommandFailed::describe() const {
  return command + " failed (exit " + std::to_string(exitCode) + "): " + stderr;
}

std::string DiskImageBackendErrorCases::DeviceResolutionFailed::describe() const {
  return "Could not resolve the RAM disk device for " + mountPath + ": " + detail;
}

// The key comes from the backend's constructor and the value from the case: a busy APFS disk gives
// {"apfs_backend_code": "resourceBusy"}.
std::optional<DiagnosticMap> DiskImageBackendError::tags() const {
  return DiagnosticMap{{tagKey_, std::string(caseName(errorCase()))}};
}

}  // namespace kelvane
