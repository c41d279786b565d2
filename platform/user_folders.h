// Where the current user's folders are.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::userfolders {

// $HOME when set and not empty, else the home folder of the process's user in
// the password database; nullopt when neither gives one.
std::optional<std::string> homeDirectory();

// The home folder of the named user in the password database.
std::optional<std::string> homeDirectoryOf(const std::string& user);

// The home folder of the user with this uid in the password database.
std::optional<std::string> homeDirectoryOfUser(uid_t uid);

// The uid of the named user in the password database.
std::optional<uid_t> userIdOf(const std::string& user);

// The name of the user with this uid in the password database.
std::optional<std::string> userNameOf(uid_t uid);

// The folder for per-user application data: $XDG_DATA_HOME when it is an
// absolute path (relative values are ignored, as the XDG rules require),
// else ~/.local/share; nullopt when there is no home folder.
std::optional<std::filesystem::path> applicationDataDirectory();

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temporaryDirectory();

// The process's working directory ("/" when it cannot be read).
std::string currentDirectory();

}  // namespace kelvane::userfolders
