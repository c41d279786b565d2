// The helper's log: one line per message on standard error (journald keeps
// it under systemd), "<level> <service name> xpc: <message>".
//
// Messages carry callers' paths and tools' output, so control characters
// are escaped here, once for every line: a byte below 0x20 or 0x7f becomes
// \n, \t, \r or \xHH, and a backslash becomes \\. No caller can start a line
// of its own, and an escape in a path reads differently from the byte. A
// line is cut at kMaxLogLine bytes (journald would split a longer one and
// make its rest a line of its own).
//
// And callers must not be able to fill the log: the lines written while a
// thread serves a user (LogCaller) count against that user, at most
// kLogLinesPerSecond lines and kLogBytesPerSecond bytes a second (a few
// long lines weigh as much as many short ones); the rest are left out and
// counted, and the count is logged with the user's next line that goes
// through. Lines that record what the helper did (logAction) count too: a
// user can make it act as often as it answers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::helper {

inline constexpr std::size_t kMaxLogLine = 16384;
inline constexpr int kLogLinesPerSecond = 100;
inline constexpr std::size_t kLogBytesPerSecond = 262144;

// For its life, the lines this thread writes are `uid`'s account's
// (uid_accounts.h: a user's subordinate uids share the user's budget);
// root's are not counted.
class LogCaller {
 public:
  explicit LogCaller(uid_t uid);
  ~LogCaller();
  LogCaller(const LogCaller&) = delete;
  LogCaller& operator=(const LogCaller&) = delete;

 private:
  std::optional<uid_t> previous_;
};

enum class HelperLogLevel { info, error };

void helperLog(HelperLogLevel level, std::string_view message);
inline void logInfo(std::string_view message) { helperLog(HelperLogLevel::info, message); }
inline void logError(std::string_view message) { helperLog(HelperLogLevel::error, message); }
// A line that records what the helper did (a mount, an unmount, a folder
// made). It counts against the caller's budget as any other line; a line
// left out is still counted in the next one that goes through.
void logAction(std::string_view message);

// `text` with its control characters escaped as in a log line: for a name
// that another user chose and a reply shows (on someone's terminal).
std::string escapedText(std::string_view text);

// The line helperLog writes, without its line feed.
std::string helperLogLine(HelperLogLevel level, std::string_view message);

}  // namespace kelvane::helper
