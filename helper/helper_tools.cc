#include "helper/helper_tools.h"

#include "helper/helper_log.h"
#include "platform/spawn.h"
#include "platform/system_error.h"

namespace kelvane::helper {

ProcessResult LiveHelperToolRunner::run(const std::string& tool,
                                        const std::vector<std::string>& arguments,
                                        const std::optional<PeerCredentials>& caller) {
  SpawnOptions options{
      .environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      .input = "",
      .umask = 077,
      .closeOtherDescriptors = true};
  if (caller) options.user = SpawnOptions::User{caller->uid, caller->gid};
  try {
    const SpawnResult raw = spawnAndCollect(tool, arguments, options);
    return ProcessResult{raw.status, trimmedOutput(raw.out), trimmedOutput(raw.err)};
  } catch (const SystemError& e) {
    logError("cannot run " + tool + ": " + e.description());
    return ProcessResult{-1, "", e.description()};
  }
}

}  // namespace kelvane::helper
