/*
 * Decides before a copy starts whether its files fit, and gives the room available as a limit for
 * the copy.
 */
#include "core/sync/copy_room.h"

#include "core/sync/sync_error.h"
#include "platform/disk_room.h"
#include "platform/system_error.h"
#include "platform/tree_size.h"

namespace kelvane {

std::optional<std::uint64_t> requireRoomForCopy(const std::string& source,
                                                const std::filesystem::path& spare,
                                                bool spareFrees) {
  const auto room = diskRoomOf(spare);
  if (!room) return std::nullopt;
  // replaced stays 0 unless spareFrees is set, so a kept generation adds no room.
  std::uint64_t needed = 0, replaced = 0;
  try {
    needed = tmpfsBytesFor(source);
    if (spareFrees) replaced = tmpfsBytesFor(spare);
  } catch (const SystemError& error) {
    throw SyncError(SyncError::SyncFailed{
        "cannot tell how much room the copy needs: " + error.description() + "; nothing was copied",
        std::nullopt, std::nullopt});
  }
  // With 200 MB free, 150 MB replaced and 300 MB needed the copy fits, and 350 MB is returned, not
  // the 50 MB left over.
  if (needed <= room->freeBytes + replaced) return room->freeBytes + replaced;
  // Rounds up, so 1048577 bytes show as 2 MB and a single byte as 1 MB, never 0.
  const auto mb = [](std::uint64_t bytes) { return std::to_string((bytes + 1048575) / 1048576); };
  // Worded as a copy that ran out of room says it (rclone_failure.cc).
  throw SyncError(SyncError::SyncFailed{
      "no space left on " + room->mountPoint +
          (room->source.empty() ? "" : " (" + room->source + ")") + ", which holds " +
          spare.string() + ": " + mb(room->freeBytes) + " MB free, " + mb(replaced) +
          " MB more once the generation it replaces is gone, and the copy needs up to " +
          mb(needed) + " MB (sparse files in full); nothing was copied",
      std::nullopt, std::nullopt});
}

}  // namespace kelvane
