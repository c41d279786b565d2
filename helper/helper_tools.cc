/*
 * Runs one external tool to completion and turns what happened into a ProcessResult.
 * LiveHelperToolRunner::run hands its options to spawnAndCollect and passes both captured streams
 * through outputExcerpt. A timeout or a SystemError becomes status -1 with the explanation in the
 * error stream, so callers look at the result instead of catching it.
 */
#include "helper/helper_tools.h"

#include "helper/helper_log.h"
#include "platform/spawn.h"
#include "platform/system_error.h"

namespace kelvane::helper {

std::string outputExcerpt(const std::string& bytes, bool truncated, std::size_t limit) {
  std::size_t end = bytes.size();
  if (end > limit) {
    // With limit 4 and the five bytes 61 62 63 c3 a9, bytes[4] is a continuation byte, so end
    // drops to 3 and the two-byte character is left out whole.
    end = limit;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80) --end;
    truncated = true;
  }
  const std::string kept = trimmedOutput(bytes.substr(0, end));
  // The marker is added on top of the limit, so a cut result can be 6 bytes longer than it.
  return truncated && !kept.empty() ? kept + " [...]" : kept;
}

ProcessResult LiveHelperToolRunner::run(const std::string& tool,
                                        const std::vector<std::string>& arguments,
                                        const std::optional<PeerCredentials>& caller,
                                        std::chrono::milliseconds timeLimit) {
  SpawnOptions options{
      .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      .input = "",
      .umask = 077,
      .closeOtherDescriptors = true,
      .timeLimit = timeLimit,
      .outputLimit = kToolOutputKept};
  if (caller) options.user = SpawnOptions::User{caller->uid, caller->gid};
  try {
    const SpawnResult raw = spawnAndCollect(tool, arguments, options);
    if (raw.timedOut) {
      const std::string message = tool + " did not finish within " +
                                  std::to_string((timeLimit.count() + 999) / 1000) +
                                  " seconds and was stopped.";
      logError(message);
      return ProcessResult{-1, "", message};
    }
    // The spawn's flag covers both streams; a stream was cut if it is full.
    const auto excerpt = [&](const std::string& bytes) {
      return outputExcerpt(bytes, raw.truncated && bytes.size() >= kToolOutputKept, kToolExcerpt);
    };
    return ProcessResult{raw.status, excerpt(raw.out), excerpt(raw.err)};
  } catch (const SystemError& e) {
    logError("cannot run " + tool + ": " + e.description());
    return ProcessResult{-1, "", e.description()};
  }
}

}  // namespace kelvane::helper
