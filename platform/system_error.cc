#include "platform/system_error.h"

#include <cstring>

namespace kelvane {

SystemError::SystemError(int code, std::string operation, std::string path, std::string description)
    : RAMDiskError(std::move(description)),
      code_(code),
      operation_(std::move(operation)),
      path_(std::move(path)) {}

bool SystemError::operator==(const SystemError& other) const {
  return code_ == other.code_ && operation_ == other.operation_ && path_ == other.path_ &&
         description() == other.description();
}

SystemError errnoError(int err, std::string operation, std::string path) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return SystemError(err, std::move(operation), std::move(path), text);
}

}  // namespace kelvane
