/*
 * Runs the install step once per test process into a temporary DESTDIR that lives as long as the
 * static object. A failure is not thrown but left in error, so tests check that before using
 * paths.
 */
#include "tests/e2e/installed_tree.h"

#include <vector>

#include "platform/spawn.h"

namespace kelvane::e2e {

const InstalledTree& InstalledTree::get() {
  static const InstalledTree tree;
  return tree;
}

InstalledTree::InstalledTree() {
  std::filesystem::permissions(dir_.path(),
                               std::filesystem::perms(0755));  // test users run from it
  const SpawnResult r =
      spawnAndCollect(KELVANE_CMAKE_COMMAND, {"--install", KELVANE_BUILD_DIR},
                      {.environment = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                                               "DESTDIR=" + dir_.path().string()}});
  if (r.status != 0) error = r.out + r.err;
}

}  // namespace kelvane::e2e
