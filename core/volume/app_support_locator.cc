/*
 * Appends the support folder's name to the user's data folder, or to the temporary folder when
 * there is none.
 */
#include "core/volume/app_support_locator.h"

#include "platform/user_folders.h"

namespace kelvane::AppSupportLocator {

std::filesystem::path directoryPath() {
  auto base = userfolders::applicationDataDirectory();
  return (base ? *base : userfolders::temporaryDirectory()) / directoryName;
}

}  // namespace kelvane::AppSupportLocator
