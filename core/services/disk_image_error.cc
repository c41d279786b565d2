#include "core/services/disk_image_error.h"

namespace kelvane {
namespace {

using E = DiskImageBackendError;

std::string describe(const E::Case& c) {
  return std::visit(
      Overloaded{
          [](const E::CommandFailed& e) {
            return e.command + " failed (exit " + std::to_string(e.exitCode) + "): " + e.stderr;
          },
          [](const E::UnexpectedOutput& e) {
            return e.command + " returned unexpected output: " + e.detail;
          },
          [](const E::NotMounted& e) { return "No RAM disk is mounted at " + e.mountPath + "."; },
          [](const E::DeviceResolutionFailed& e) {
            return "Could not resolve the RAM disk device for " + e.mountPath + ": " + e.detail;
          },
          [](const E::ResourceBusy& e) { return "RAM disk " + e.device + " is busy: " + e.stderr; },
      },
      c);
}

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

DiskImageBackendError::DiskImageBackendError(Case c, std::string tagKey)
    : RAMDiskError(describe(c)), case_(std::move(c)), tagKey_(std::move(tagKey)) {}

std::optional<DiagnosticMap> DiskImageBackendError::tags() const {
  return DiagnosticMap{{tagKey_, std::string(caseName(case_))}};
}

}  // namespace kelvane
