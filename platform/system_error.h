// The platform error: a failed system call or library call, described by its
// system text (strerror for errno values).
#pragma once

#include <string>

#include "platform/errors.h"

namespace kelvane {

class SystemError : public RAMDiskError {
 public:
  SystemError(int code, std::string operation, std::string path, std::string description);

  int code() const { return code_; }                           // errno, or 0 when none applies
  const std::string& operation() const { return operation_; }  // e.g. "open", "launch"
  const std::string& path() const { return path_; }            // "" when none applies
  bool operator==(const SystemError& other) const;

 private:
  int code_;
  std::string operation_;
  std::string path_;
};

// The one place that turns an errno into an error: description is strerror(err).
SystemError errnoError(int err, std::string operation, std::string path = {});

}  // namespace kelvane
