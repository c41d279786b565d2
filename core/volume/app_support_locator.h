// Where the per-user support folder lives: the registry and the sync
// containers are below it.
#pragma once

#include <filesystem>
#include <string_view>

#include "protocol/support_folder.h"

namespace kelvane::AppSupportLocator {

inline constexpr std::string_view directoryName = supportfolder::name;

// The user's application data folder (XDG_DATA_HOME, else ~/.local/share)
// with "Kelvane" appended; the process's temporary folder in its place when
// there is no home. Computed afresh on each call; nothing is created.
std::filesystem::path directoryPath();

}  // namespace kelvane::AppSupportLocator
