#include "helper/helper_log.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "helper/uid_accounts.h"
#include "platform/this_process.h"
#include "protocol/helper_identity.h"

namespace kelvane::helper {
namespace {

// The length of the well-formed UTF-8 sequence that starts `text` (0 when
// none does: a stray byte, an overlong or surrogate form, one cut short),
// and its code point.
std::size_t utf8Sequence(std::string_view text, char32_t& point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || text.size() < length) return 0;
  point = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3f);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return length;
}

// Appends `message` escaped, but no more than `limit` bytes of it; false
// when it had to stop short. An escape, or a character of several bytes,
// is never cut in two. Besides the C0 controls and DEL, the C1 controls
// (U+0080 to U+009F, which some terminals obey as ESC sequences) and bytes
// that are no well-formed UTF-8 (which an 8-bit terminal may take for C1,
// and which make journald keep the whole line as binary) are escaped, each
// byte as \xHH.
bool appendEscaped(std::string& line, std::string_view message, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t end = line.size() + limit;
  for (std::size_t at = 0; at < message.size();) {
    const char c = message[at];
    const auto byte = static_cast<unsigned char>(c);
    char escaped[16] = {c};
    std::size_t size = 1, taken = 1;
    if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
      escaped[0] = '\\';
      escaped[1] = c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
      size = 2;
    } else if (byte >= 0x80) {
      char32_t point = 0;
      taken = utf8Sequence(message.substr(at), point);
      const bool plain = taken > 0 && point > 0x9f;
      if (taken == 0) taken = 1;
      if (plain) {
        message.copy(escaped, taken, at);
        size = taken;
      } else {
        size = 0;
        for (std::size_t i = 0; i < taken; ++i) {
          const auto b = static_cast<unsigned char>(message[at + i]);
          const char hex[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
          std::copy(hex, hex + 4, escaped + size);
          size += 4;
        }
      }
    } else if (byte < 0x20 || byte == 0x7f) {
      const char hex[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
      std::copy(hex, hex + 4, escaped);
      size = 4;
    }
    if (line.size() + size > end) return false;
    line.append(escaped, size);
    at += taken;
  }
  return true;
}

thread_local std::optional<uid_t> currentCaller;

// Lines and bytes per user in the current second, and the lines left out.
class LogBudget {
 public:
  // Whether one more line of `uid`, of `bytes`, may be written now;
  // `leftOut` is then how many were left out before it.
  bool take(uid_t uid, std::size_t bytes, std::size_t& leftOut) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(mutex_);
    Window& w = windows_[uid];
    if (now - w.start >= std::chrono::seconds(1)) {
      w.start = now;
      w.written = 0;
      w.bytes = 0;
    }
    if (w.written >= kLogLinesPerSecond || w.bytes + bytes > kLogBytesPerSecond) {
      ++w.leftOut;
      return false;
    }
    ++w.written;
    w.bytes += bytes;
    leftOut = w.leftOut;
    w.leftOut = 0;
    return true;
  }

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    std::size_t bytes = 0;
    std::size_t leftOut = 0;
  };
  std::mutex mutex_;
  std::map<uid_t, Window> windows_;
};

LogBudget& budget() {
  static LogBudget* b = new LogBudget();  // serving threads may outlive main
  return *b;
}

void writeLine(std::string line) {
  line += '\n';
  // One line at a time: a pipe takes a write whole only up to PIPE_BUF
  // (4 KiB), and a longer line goes in by parts, between which another
  // thread's line would land, so that a caller's path could start a line.
  static std::mutex* writing = new std::mutex();  // serving threads may outlive main
  const std::lock_guard<std::mutex> lock(*writing);
  thisprocess::writeAll(thisprocess::standardError, line);
}

}  // namespace

std::string escapedText(std::string_view text) {
  std::string out;
  appendEscaped(out, text, std::string::npos / 2);
  return out;
}

LogCaller::LogCaller(uid_t uid) : previous_(currentCaller) { currentCaller = accountOf(uid); }
LogCaller::~LogCaller() { currentCaller = previous_; }

std::string helperLogLine(HelperLogLevel level, std::string_view message) {
  std::string line = level == HelperLogLevel::info ? "info " : "error ";
  line += HelperIdentity::machServiceName();
  line += " helper: ";
  if (!appendEscaped(line, message, kMaxLogLine)) line += " [...]";
  return line;
}

void logAction(std::string_view message) {
  // A user's calls can cause actions at any rate, so their lines count
  // against the user's budget like any other.
  helperLog(HelperLogLevel::info, message);
}

void helperLog(HelperLogLevel level, std::string_view message) {
  std::string line = helperLogLine(level, message);
  if (currentCaller && *currentCaller != 0) {
    std::size_t leftOut = 0;
    if (!budget().take(*currentCaller, line.size() + 1, leftOut)) return;
    if (leftOut > 0) {
      writeLine(helperLogLine(HelperLogLevel::error,
                              std::to_string(leftOut) + " lines for uid " +
                                  std::to_string(*currentCaller) + " were left out (more than " +
                                  std::to_string(kLogLinesPerSecond) + " lines or " +
                                  std::to_string(kLogBytesPerSecond / 1024) + " KiB a second)"));
    }
  }
  writeLine(std::move(line));
}

}  // namespace kelvane::helper
