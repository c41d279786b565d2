// How much room a folder tree takes once copied (by rclone, into a tmpfs or
// a snapshot), where each file's data occupies whole pages and counts
// against the size limit.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kelvane {

inline constexpr std::uint64_t kTmpfsPageBytes = 4096;

// The sum, over the regular files at or below `root`, of each file's size
// rounded up to whole pages; a file with several links counts once for
// each, and a sparse file in full, as a copy writes them (rclone copies
// each name of a file apart). Folders and symbolic links take no pages of
// data. An entry that goes while it is looked at (a program's temporary
// file) counts nothing, as the copy will not find it either. Never follows
// a symbolic link. Throws SystemError when part of the
// tree cannot be read, since the sum would then say too little.
std::uint64_t tmpfsBytesFor(const std::filesystem::path& root);

}  // namespace kelvane
