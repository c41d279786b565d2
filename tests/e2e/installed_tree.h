// The built tree as `cmake --install` lays it out, below a temporary folder
// (DESTDIR): for tests of what is installed rather than built.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace kelvane::e2e {

class InstalledTree {
 public:
  // Installed once per test process.
  static const InstalledTree& get();

  // Where an installed path, e.g. /usr/local/bin/kelvane, is in this tree.
  std::filesystem::path operator()(const std::filesystem::path& installed) const {
    return dir_.path() / installed.relative_path();
  }
  // What `cmake --install` printed when it failed, else empty.
  std::string error;

 private:
  InstalledTree();
  testing::TempDir dir_;
};

// The install prefix and where files go below it.
inline const std::filesystem::path kPrefix = KELVANE_INSTALL_PREFIX;
inline const std::filesystem::path kSystemUnits = kPrefix / "lib/systemd/system";
inline const std::filesystem::path kUserUnits = kPrefix / "lib/systemd/user";

}  // namespace kelvane::e2e
