// Where the per-user support folder lives: the registry and the sync
// containers are below it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane::AppSupportLocator {

inline constexpr std::string_view directoryName = "Kelvane";

// The user's application data folder (XDG_DATA_HOME, else ~/.local/share)
// with "Kelvane" appended; the process's temporary folder in its place when
// there is no home. Computed afresh on each call; nothing is created.
std::filesystem::path directoryURL();

// The support folder of the user with this uid as the password database
// gives it: <home>/.local/share/Kelvane, the folder that user's own kelvane
// uses when XDG_DATA_HOME is not set. For a root process acting for another
// user, whose environment it cannot know. nullopt without a home.
std::optional<std::filesystem::path> defaultDirectoryOf(uid_t uid);

}  // namespace kelvane::AppSupportLocator
