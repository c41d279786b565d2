/*
 * Takes the home by uid rather than from the environment, and requires it to be absolute before
 * appending folders.
 */
#include "protocol/support_folder.h"

#include "platform/user_folders.h"

namespace kelvane::supportfolder {

std::optional<std::filesystem::path> defaultOf(uid_t uid) {
  auto home = userfolders::homeDirectoryOfUser(uid);
  if (!home || !home->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / name;
}

}  // namespace kelvane::supportfolder
