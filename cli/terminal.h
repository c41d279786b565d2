// Output of the kelvane program and how a command ends it.
#pragma once

#include <string_view>

namespace kelvane::cli {

// Writes `text` to standard output or error in one write (continuing only
// after a partial write).
void writeToStandardOutput(std::string_view text);
void writeToStandardError(std::string_view text);

// A command's result: `text` and a line feed on standard output, in one write.
void printResult(std::string_view text);

// Thrown to end the process with `code` after the command has printed what
// it had to say; main returns it as the exit status.
struct ExitStatus {
  int code;
};

// The statuses of the program.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;  // the argument layer's, as in sysexits.h

// Writes "rdm: " + message + line feed to standard error in one write, then
// throws ExitStatus{status}.
[[noreturn]] void failCommand(std::string_view message, int status = kExitFailure);

}  // namespace kelvane::cli
