#include "core/volume/app_support_locator.h"

#include "platform/user_folders.h"

namespace kelvane::AppSupportLocator {

std::filesystem::path directoryURL() {
  auto base = userfolders::applicationDataDirectory();
  return (base ? *base : userfolders::temporaryDirectory()) / directoryName;
}

std::optional<std::filesystem::path> defaultDirectoryOf(uid_t uid) {
  auto home = userfolders::homeDirectoryOfUser(uid);
  if (!home || !home->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / directoryName;
}

}  // namespace kelvane::AppSupportLocator
