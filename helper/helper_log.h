// The helper's log: one line per message on standard error (journald keeps
// it under systemd), "<level> <service name> xpc: <message>".
#pragma once

#include <string_view>

namespace kelvane::helper {

enum class HelperLogLevel { info, error };

void helperLog(HelperLogLevel level, std::string_view message);
inline void logInfo(std::string_view message) { helperLog(HelperLogLevel::info, message); }
inline void logError(std::string_view message) { helperLog(HelperLogLevel::error, message); }

}  // namespace kelvane::helper
