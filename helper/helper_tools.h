// The system tools the helper runs for the disk-image methods (hdiutil,
// diskutil), by absolute path, each run either as root or as the caller.
// Every run gets a minimal environment (PATH only), an empty standard input,
// umask 077 and no descriptor besides the three standard streams.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/system/process_runner.h"
#include "helper/peer_credentials.h"

namespace kelvane::helper {

class HelperToolRunner {
 public:
  virtual ~HelperToolRunner() = default;
  // Runs `tool` as `caller` (its uid and gid, no supplementary groups), or
  // as root when `caller` is nullopt. Output is trimmed as ProcessResult
  // says. A tool that cannot be started is not an error here: the result has
  // exit status -1 and the launch error's description as standard error.
  virtual ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments,
                            const std::optional<PeerCredentials>& caller) = 0;
};

class LiveHelperToolRunner final : public HelperToolRunner {
 public:
  ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments,
                    const std::optional<PeerCredentials>& caller) override;
};

}  // namespace kelvane::helper
