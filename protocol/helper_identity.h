// The constants both programs must agree on. The two identifiers are build
// settings (KELVANE_APPLICATION_IDENTIFIER, KELVANE_TEAM_IDENTIFIER).
#pragma once

#include <string>
#include <string_view>

namespace kelvane::HelperIdentity {

inline constexpr std::string_view applicationIdentifier = KELVANE_APPLICATION_IDENTIFIER;
inline constexpr std::string_view teamIdentifier = KELVANE_TEAM_IDENTIFIER;
static_assert(teamIdentifier.size() == 10, "the team identifier has 10 characters");

// applicationIdentifier + ".helper": the service name, and the helper's log
// subsystem.
const std::string& machServiceName();
// machServiceName + ".plist"
const std::string& launchdPlistName();
// identifier "<app>" and anchor apple generic and certificate
// leaf[subject.OU] = "<team>". Kept for the macOS build; on Linux the helper
// authorises each request from the peer's credentials instead.
const std::string& codeSigningRequirement();

// Where the helper listens: "/run/" + machServiceName + ".sock".
const std::string& defaultSocketPath();

}  // namespace kelvane::HelperIdentity
