// On Linux the volume options mount-at-launch and periodic sync are acted on
// by systemd units (packaging/), which a user turns on once. `create` and
// `set` say so, in one line, when a volume asks for one that is not enabled.
#pragma once

#include <optional>
#include <string>

#include "core/volume/volume.h"
#include "platform/process_runner.h"

namespace kelvane::cli {

inline constexpr const char* kSessionUnit = "kelvane-session.service";
inline constexpr const char* kSyncTimer = "kelvane-sync.timer";

// The line for `volume` (without "rdm: " and line feed), or nullopt when
// every unit its options need is enabled, or when it cannot be told: no
// systemctl at `systemctl`, a manager that does not answer, a unit that is
// masked or not installed. `forRoot` picks the system manager, whose units
// act on root's own volumes; otherwise the user's manager.
std::optional<std::string> unitHint(const Volume& volume, bool forRoot, ProcessRunner& runner,
                                    const std::string& systemctl = "/usr/bin/systemctl");

// unitHint() for this process's user and the system's systemctl, written as
// an "rdm: " line on standard error when there is one.
void printUnitHint(const Volume& volume);

}  // namespace kelvane::cli
