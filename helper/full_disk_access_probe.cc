/*
 * Decides whether protected files can be read by opening sentinel paths in turn until one gives a
 * clear yes or no, and logs what decided it.
 */
#include "helper/full_disk_access_probe.h"

#include "helper/helper_log.h"
#include "platform/file_status.h"

namespace kelvane::helper {

const std::vector<std::string>& fullDiskAccessSentinels() {
  static const std::vector<std::string> sentinels = {
      "/Library/Application Support/com.apple.TCC/TCC.db",
      "/Library/Application Support/MobileSync/Backup",
  };
  return sentinels;
}

int openForReading(const std::string& path) { return filestatus::openError(path); }

protocol::ProbeReply probeFullDiskAccess(const std::vector<std::string>& sentinels,
                                         const OpenForReading& open) {
  logInfo("probeFullDiskAccess called");
  for (const auto& path : sentinels) {
    const int error = open(path);
    if (error == 0) {
      logInfo("FDA probe: " + path + " opened -- granted");
      return {true, std::nullopt};
    }
    // Goes on without a log line, unlike the unexpected errors below: ENOENT and then EACCES ends
    // as not granted.
    if (error == ENOENT) continue;
    if (error == EPERM || error == EACCES) {
      logInfo("FDA probe: " + path + " errno=" + std::to_string(error) + " -- not granted");
      return {false, std::nullopt};
    }
    logError("FDA probe: " + path + " unexpected errno=" + std::to_string(error));
  }
  // Reached also with an empty list. The message tells this undecided result from a denial, which
  // carries none.
  return {false, "Full Disk Access probe could not reach any sentinel path."};
}

}  // namespace kelvane::helper
