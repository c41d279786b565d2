/*
 * Builds argument lists for rclone as separate strings, without joining or quoting them. The sync
 * and copy builders put the command, source and destination first and append commonFlags, which
 * turns SyncOptions into flags and adds the exclusions. The listing takes no common flags, so the
 * system entries are not excluded from it.
 */
#include "core/sync/rclone_arguments.h"

#include "core/volume/volume.h"
#include "platform/process_info.h"

namespace kelvane::RCloneArguments {

std::vector<std::string> syncArguments(const std::string& source, const std::string& destination,
                                       const SyncOptions& options) {
  // What the destination holds that the source lacks goes first, so that
  // the room it frees is there before the copy needs it (a copy's room
  // counts the generation it replaces as free: copy_room.h).
  std::vector<std::string> arguments = {"sync", source, destination, "--delete-before"};
  // The loop keeps the returned vector alive, so its strings can be moved instead of copied.
  for (auto& flag : commonFlags(options)) arguments.push_back(std::move(flag));
  return arguments;
}

std::vector<std::string> copyArguments(const std::string& source, const std::string& destination,
                                       const SyncOptions& options) {
  std::vector<std::string> arguments = {"copy", source, destination};
  for (auto& flag : commonFlags(options)) arguments.push_back(std::move(flag));
  return arguments;
}

std::vector<std::string> copyIgnoreExistingArguments(const std::string& source,
                                                     const std::string& destination,
                                                     const SyncOptions& options) {
  std::vector<std::string> arguments = {"copy", source, destination, "--ignore-existing"};
  for (auto& flag : commonFlags(options)) arguments.push_back(std::move(flag));
  return arguments;
}

std::vector<std::string> listArguments(const std::string& path) {
  return {"lsf", path, "--max-depth", "1"};
}

std::vector<std::string> commonFlags(const SyncOptions& options) {
  return commonFlags(options, onlineProcessorCount());
}

std::vector<std::string> commonFlags(const SyncOptions& options, long processors) {
  // Whole-number division: 7 processors give 3 transfers, while 8 give 6 and 12 give 10.
  const long transfers = processors >= 8 ? processors - 2 : processors / 2;
  std::vector<std::string> flags = {
      "--create-empty-src-dirs",
      "--links",
      "--log-level",
      "INFO",
      "--use-mmap",
      "--transfers",
      std::to_string(transfers),
      "--stats",
      "250ms",
      "--use-json-log",
  };
  // Makes rclone compare checksum and size instead of modification time and size.
  if (options.useChecksum) flags.push_back("--checksum");
  if (!options.updateModtimeOnDestination) {
    flags.push_back("--no-update-dir-modtime");
    flags.push_back("--no-update-modtime");
  }
  if (options.singleAttempt) flags.insert(flags.end(), {"--retries", "1"});
  if (options.maxTransferBytes) {
    // The B matters: rclone reads a size without a suffix as KiB, which would make the limit 1024
    // times larger.
    flags.insert(flags.end(), {"--max-transfer", std::to_string(*options.maxTransferBytes) + "B"});
  }
  for (const auto& name : systemDirectoryNames()) {
    flags.insert(flags.end(), {"--exclude", name, "--exclude", name + "/**"});
  }
  for (const auto& name : systemFileNames()) flags.insert(flags.end(), {"--exclude", name});
  for (const auto& pattern : systemEntryExcludePatterns()) {
    flags.insert(flags.end(), {"--exclude", pattern});
  }
  return flags;
}

}  // namespace kelvane::RCloneArguments
