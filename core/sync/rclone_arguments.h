// The exact command lines kelvane gives rclone (the executable itself is not
// part of a list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct SyncOptions {
  bool updateModtimeOnDestination = true;
  bool useChecksum = true;
  // One attempt ("--retries 1", at the end of the fixed flags) instead of
  // rclone's three: for the passes of a save, which judge and repeat a
  // disturbed copy themselves.
  bool singleAttempt = false;
  // At most this many bytes copied ("--max-transfer"; rclone then stops and
  // fails): what the room a copy was measured to need allows, so that files
  // grown or made after the measure cannot fill the disk it writes to.
  std::optional<std::uint64_t> maxTransferBytes = std::nullopt;
  bool operator==(const SyncOptions&) const = default;
};

namespace RCloneArguments {

// "sync" SRC DST, then commonFlags.
std::vector<std::string> syncArguments(const std::string& source, const std::string& destination,
                                       const SyncOptions& options);
// "copy" SRC DST, then commonFlags: nothing in DST is deleted.
std::vector<std::string> copyArguments(const std::string& source, const std::string& destination,
                                       const SyncOptions& options);
// "copy" SRC DST "--ignore-existing", then commonFlags.
std::vector<std::string> copyIgnoreExistingArguments(const std::string& source,
                                                     const std::string& destination,
                                                     const SyncOptions& options);
// "lsf" PATH "--max-depth" "1".
std::vector<std::string> listArguments(const std::string& path);

// --create-empty-src-dirs --links --log-level INFO --use-mmap --transfers N
// --stats 250ms --use-json-log [--checksum] [--no-update-dir-modtime
// --no-update-modtime] [--retries 1] then the exclusions of the system entries. N is
// P - 2 for P >= 8 processors, else P / 2.
std::vector<std::string> commonFlags(const SyncOptions& options);
std::vector<std::string> commonFlags(const SyncOptions& options, long activeProcessors);

}  // namespace RCloneArguments
}  // namespace kelvane
