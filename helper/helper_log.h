// The helper's log: one line per message on standard error (journald keeps
// it under systemd), "<level> <service name> xpc: <message>".
//
// Messages carry callers' paths and tools' output, so control characters
// are escaped here, once for every line: a byte below 0x20 or 0x7f becomes
// \n, \t, \r or \xHH, and a backslash becomes \\. No caller can start a line
// of its own, and an escape in a path reads differently from the byte.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::helper {

enum class HelperLogLevel { info, error };

void helperLog(HelperLogLevel level, std::string_view message);
inline void logInfo(std::string_view message) { helperLog(HelperLogLevel::info, message); }
inline void logError(std::string_view message) { helperLog(HelperLogLevel::error, message); }

// The line helperLog writes, without its line feed.
std::string helperLogLine(HelperLogLevel level, std::string_view message);

}  // namespace kelvane::helper
