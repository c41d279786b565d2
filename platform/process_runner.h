// Running an external tool by absolute path: collecting its output, or
// streaming it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace kelvane {

struct ProcessResult {
  std::int32_t exitCode = 0;  // exit status, or the signal that ended it
  // Everything written to each stream, UTF-8, with white space and line
  // breaks trimmed from both ends; "" when the bytes are not valid UTF-8.
  std::string stdout;
  std::string stderr;
  bool operator==(const ProcessResult&) const = default;
};

// Output bytes as ProcessResult holds them: trimmed UTF-8, "" when not UTF-8.
std::string trimmedOutput(const std::string& bytes);

// The seam through which core code runs tools; tests give it a fake.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program without a shell. A non-zero exit status is a result,
  // not a failure. Throws SystemError when the program cannot be started.
  virtual ProcessResult run(const std::string& executablePath,
                            const std::vector<std::string>& arguments) = 0;
};

// Starts the program with standard input, environment and working folder
// inherited, draining both output pipes while it runs.
class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::string& executablePath,
                    const std::vector<std::string>& arguments) override;
};

// The seam through which a long-running tool (rclone) runs: its output
// handed on as it arrives, and a stop request honoured, as runStreaming in
// platform/spawn.h does; tests give it a fake.
class StreamingProcessRunner {
 public:
  virtual ~StreamingProcessRunner() = default;
  // A non-zero exit status is a result. Throws SystemError when the program
  // cannot be started.
  virtual SpawnResult run(const std::string& executablePath,
                          const std::vector<std::string>& arguments, const SpawnOptions& options,
                          const OutputHandlers& handlers, std::stop_token stop) = 0;
};

class SystemStreamingProcessRunner final : public StreamingProcessRunner {
 public:
  SpawnResult run(const std::string& executablePath, const std::vector<std::string>& arguments,
                  const SpawnOptions& options, const OutputHandlers& handlers,
                  std::stop_token stop) override;
};

}  // namespace kelvane
