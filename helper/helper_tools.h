// The system tools the helper runs for the disk-image methods (hdiutil,
// diskutil), by absolute path, each run either as root or as the caller.
// Every run gets a minimal environment (PATH only), an empty standard input,
// umask 077 and no descriptor besides the three standard streams.
//
// A tool can be made to hang (a FIFO where it expects a file, SIGSTOP from
// the caller it runs as), so every run has a time limit, after which the
// tool's process group is killed. And a tool can print without end, so only
// the first kToolOutputKept bytes of each stream are kept, and only an
// excerpt of kToolExcerpt bytes of that reaches a log line or a reply (a
// reply's frame must stay below its 64 KiB limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "helper/peer_credentials.h"
#include "platform/process_runner.h"

namespace kelvane::helper {

inline constexpr std::size_t kToolOutputKept = 65536;
inline constexpr std::size_t kToolExcerpt = 4096;

class HelperToolRunner {
 public:
  virtual ~HelperToolRunner() = default;
  // Runs `tool` as `caller` (its uid and gid, no supplementary groups), or
  // as root when `caller` is nullopt, for at most `timeLimit`. Output is
  // trimmed as ProcessResult says, each stream cut to an excerpt. A tool
  // that cannot be started is not an error here: the result has exit status
  // -1 and the launch error's description as standard error. Neither is one
  // killed at the time limit: exit status -1 and "<tool> did not finish
  // within <n> seconds and was stopped." as standard error.
  virtual ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments,
                            const std::optional<PeerCredentials>& caller,
                            std::chrono::milliseconds timeLimit) = 0;
};

class LiveHelperToolRunner final : public HelperToolRunner {
 public:
  ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments,
                    const std::optional<PeerCredentials>& caller,
                    std::chrono::milliseconds timeLimit) override;
};

// The first `limit` bytes of `bytes` or less, cut at a character boundary,
// trimmed as trimmedOutput does, with " [...]" after it when something was
// cut. "" when the kept part is not UTF-8.
std::string outputExcerpt(const std::string& bytes, bool truncated, std::size_t limit);

}  // namespace kelvane::helper
