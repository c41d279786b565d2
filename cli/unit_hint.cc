#include "cli/unit_hint.h"

#include <vector>

#include "cli/terminal.h"
#include "platform/system_error.h"
#include "platform/this_process.h"

namespace kelvane::cli {

std::optional<std::string> unitHint(const Volume& volume, bool forRoot, ProcessRunner& runner,
                                    const std::string& systemctl) {
  struct Need {
    bool asked;
    const char* unit;
    const char* doing;
  };
  // Root's session unit is the system's: it mounts at boot.
  const Need needs[] = {{volume.options().mountAtLaunch, kSessionUnit,
                         forRoot ? "mounted at boot" : "mounted at login"},
                        {volume.options().periodicSyncEnabled, kSyncTimer, "synced periodically"}};
  std::string units;
  std::string doing;
  for (const Need& need : needs) {
    if (!need.asked) continue;
    std::vector<std::string> arguments{"is-enabled", need.unit};
    if (!forRoot) arguments.insert(arguments.begin(), "--user");
    try {
      // "disabled" is the one state a user should change: others are
      // enabled, masked on purpose, or mean the units are not installed.
      if (runner.run(systemctl, arguments).stdout != "disabled") continue;
    } catch (const SystemError&) {
      return std::nullopt;
    }
    units += std::string(" ") + need.unit;
    doing += std::string(doing.empty() ? "" : " and ") + need.doing;
  }
  if (units.empty()) return std::nullopt;
  return "'" + volume.displayName() + "' will be " + doing + " only once you run: systemctl " +
         (forRoot ? "" : "--user ") + "enable --now" + units;
}

void printUnitHint(const Volume& volume) {
  SystemProcessRunner runner;
  if (const auto hint = unitHint(volume, thisprocess::effectiveUserId() == 0, runner)) {
    writeToStandardError("rdm: " + *hint + "\n");
  }
}

}  // namespace kelvane::cli
