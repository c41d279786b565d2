// The per-user support folder, as both programs know it: kelvane keeps its
// registry and sync containers there, and the helper takes a caller's
// snapshot and disk-image paths only inside that caller's own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane::supportfolder {

// The folder's name inside the user's application data folder.
inline constexpr std::string_view name = "Kelvane";

// <home>/.local/share/Kelvane of the user with this uid, the home as the
// password database gives it: the folder that user's own kelvane uses when
// XDG_DATA_HOME is not set. For a root process acting for another user,
// whose environment it cannot know. nullopt without an absolute home.
std::optional<std::filesystem::path> defaultOf(uid_t uid);

}  // namespace kelvane::supportfolder
