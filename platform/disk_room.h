// Which file system holds a path, and how much room is left on it: for a
// message that says which disk is full.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane {

struct DiskRoom {
  std::string mountPoint;       // where the file system that holds the path is mounted
  std::string source;           // its device or source, as the mount table says
  std::uint64_t freeBytes = 0;  // what an unprivileged writer may still use
};

// For the nearest existing folder at or above `path`; nullopt when none
// can be examined.
std::optional<DiskRoom> diskRoomOf(const std::filesystem::path& path);

}  // namespace kelvane
