#include "tests/e2e/kelvane_session.h"

#include <unistd.h>

namespace kelvane::e2e {

void giveTo(const std::filesystem::path& path, const TestUser* user) {
  if (user == nullptr) return;
  if (::lchown(path.c_str(), user->uid, user->gid) != 0) throw std::runtime_error("lchown");
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), user->uid, user->gid) != 0)
      throw std::runtime_error("lchown");
  }
}

}  // namespace kelvane::e2e
