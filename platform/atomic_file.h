// Whole-file writes that readers never see half done.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvane {

// Writes `bytes` to a new temporary file beside `target` (mode 0666 less the
// umask, like any new file), fsyncs it, renames it over `target` and fsyncs
// the folder. On failure the old file is untouched, the temporary file is
// removed and SystemError is thrown. The folder must exist.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a whole regular file; anything else there (a FIFO, a device, a
// folder) is an error, found without blocking. Throws SystemError.
std::string readFile(const std::filesystem::path& path);

}  // namespace kelvane
