#include "platform/disk_room.h"

#include <sys/statvfs.h>

#include "platform/mount_table.h"
#include "platform/system_error.h"

namespace kelvane {

namespace fs = std::filesystem;

std::optional<DiskRoom> diskRoomOf(const fs::path& path) {
  std::error_code error;
  fs::path at = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) return std::nullopt;
  struct statvfs figures {};
  while (::statvfs(at.c_str(), &figures) != 0) {
    if (at == at.root_path()) return std::nullopt;
    at = at.parent_path();
  }
  DiskRoom room;
  room.freeBytes = static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
  try {
    // The mount whose point is the longest that holds the path; the last
    // one listed at that point is the one on top.
    const std::string text = at.string();
    std::size_t best = 0;
    for (const MountEntry& entry : readMountTable()) {
      const std::string& point = entry.mountPoint;
      const bool holds = point == "/" || text == point || text.starts_with(point + "/");
      if (holds && point.size() >= best) {
        best = point.size();
        room.mountPoint = point;
        room.source = entry.source;
      }
    }
  } catch (const SystemError&) {
  }
  if (room.mountPoint.empty()) room.mountPoint = at.string();
  return room;
}

}  // namespace kelvane
