/*
 * Writes the program's output and ends a failing command by exception.
 */
#include "cli/terminal.h"

#include <string>

#include "platform/this_process.h"

namespace kelvane::cli {

void writeToStandardOutput(std::string_view text) {
  thisprocess::writeAll(thisprocess::standardOutput, text);
}

void writeToStandardError(std::string_view text) {
  thisprocess::writeAll(thisprocess::standardError, text);
}

void printResult(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeToStandardOutput(line);
}

void failCommand(std::string_view message, int status) {
  std::string line = "rdm: ";
  line.append(message);
  line += '\n';
  writeToStandardError(line);
  // Thrown rather than exiting here, so that destructors run on the way out; it is no
  // std::exception, and handlers for that type let it pass.
  throw ExitStatus{status};
}

}  // namespace kelvane::cli
