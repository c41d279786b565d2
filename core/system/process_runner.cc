/*
 * Runs a program through spawnAndCollect and returns its status with both outputs as trimmed text.
 */
#include "core/system/process_runner.h"

#include "platform/spawn.h"
#include "platform/unicode.h"

namespace kelvane {
namespace {

std::string decodedAndTrimmed(const std::string& bytes) {
  // Output with invalid UTF-8 is dropped whole, so an empty result does not prove that the program
  // printed nothing.
  if (!unicode::isValidUtf8(bytes)) return "";
  return unicode::trimWhitespaceAndNewlines(bytes);
}

}  // namespace

ProcessResult SystemProcessRunner::run(const std::string& executablePath,
                                       const std::vector<std::string>& arguments) {
  SpawnResult raw = spawnAndCollect(executablePath, arguments);
  return ProcessResult{raw.status, decodedAndTrimmed(raw.out), decodedAndTrimmed(raw.err)};
}

}  // namespace kelvane
