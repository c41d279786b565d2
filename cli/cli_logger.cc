/*
 * Turns each message that reaches the minimum severity into one tagged line on the logger's
 * descriptor, and makes scoped loggers that differ from it only in their tag.
 */
#include "cli/cli_logger.h"

#include "cli/terminal.h"

namespace kelvane::cli {
namespace {

std::string_view levelWord(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::debug:
      return "debug";
    case LogSeverity::info:
      return "info";
    case LogSeverity::warning:
      return "warn";
    case LogSeverity::error:
      return "error";
    case LogSeverity::fatal:
      return "fatal";
  }
  // Reached only by a value that no case names.
  return "error";
}

}  // namespace

void CLILogger::log(LogSeverity severity, std::string_view message, LogPrivacy,
                    const std::optional<LogMetadata>&) {
  if (severity < minSeverity_) return;
  std::string line = "[" + tag_ + "] ";
  line += levelWord(severity);
  line += ": ";
  line += message;
  line += '\n';
  // The line is complete, newline included, before it is handed over in one call.
  thisprocess::writeAll(fd_, line);
}

std::shared_ptr<Logger> CLILogger::makeScoped(std::string_view tag) const {
  return std::make_shared<CLILogger>(std::string(tag), minSeverity_, fd_);
}

}  // namespace kelvane::cli
