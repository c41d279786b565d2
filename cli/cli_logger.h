// The program's logger: one line per message on standard error,
//   "[" tag "] " level ": " message
// with the level words debug, info, warn, error, fatal. Privacy and metadata
// are ignored.
#pragma once

#include <string>

#include "core/system/logger.h"
#include "platform/this_process.h"

namespace kelvane::cli {

class CLILogger final : public Logger {
 public:
  CLILogger(std::string tag, LogSeverity minSeverity, int fd = thisprocess::standardError)
      : tag_(std::move(tag)), minSeverity_(minSeverity), fd_(fd) {}

  const std::string& tag() const { return tag_; }
  LogSeverity minSeverity() const { return minSeverity_; }

  // Drops the line when `severity` is below minSeverity; otherwise one write.
  void log(LogSeverity severity, std::string_view message, LogPrivacy privacy,
           const std::optional<LogMetadata>& metadata) override;

 protected:
  std::shared_ptr<Logger> makeScoped(std::string_view tag) const override;

 private:
  std::string tag_;
  LogSeverity minSeverity_;
  int fd_;
};

}  // namespace kelvane::cli
