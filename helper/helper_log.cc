#include "helper/helper_log.h"

#include <unistd.h>

#include "protocol/helper_identity.h"

namespace kelvane::helper {
namespace {

void appendEscaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c == '\r') {
      line += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xf];
    } else {
      line += c;
    }
  }
}

}  // namespace

std::string helperLogLine(HelperLogLevel level, std::string_view message) {
  std::string line = level == HelperLogLevel::info ? "info " : "error ";
  line += HelperIdentity::machServiceName();
  line += " xpc: ";
  appendEscaped(line, message);
  return line;
}

void helperLog(HelperLogLevel level, std::string_view message) {
  std::string line = helperLogLine(level, message);
  line += '\n';
  // One write per line, so that lines of concurrent requests do not mix.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kelvane::helper
