/*
 * Implements the runner interfaces on top of the spawn functions: one runner collects and trims
 * the output, the other passes everything through untouched.
 */
#include "platform/process_runner.h"

#include "platform/spawn.h"
#include "platform/unicode.h"

namespace kelvane {
std::string trimmedOutput(const std::string& bytes) {
  // Checked over the whole output, so a single invalid byte discards all of that stream, while the
  // other stream and the exit status are kept.
  if (!unicode::isValidUtf8(bytes)) return "";
  return unicode::trimWhitespaceAndNewlines(bytes);
}

ProcessResult SystemProcessRunner::run(const std::string& executablePath,
                                       const std::vector<std::string>& arguments) {
  SpawnResult raw = spawnAndCollect(executablePath, arguments);
  return ProcessResult{raw.status, trimmedOutput(raw.out), trimmedOutput(raw.err)};
}

SpawnResult SystemStreamingProcessRunner::run(const std::string& executablePath,
                                              const std::vector<std::string>& arguments,
                                              const SpawnOptions& options,
                                              const OutputHandlers& handlers,
                                              std::stop_token stop) {
  return runStreaming(executablePath, arguments, options, handlers, std::move(stop));
}

}  // namespace kelvane
