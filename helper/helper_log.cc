#include "helper/helper_log.h"

#include <unistd.h>

#include <string>

#include "protocol/helper_identity.h"

namespace kelvane::helper {

void helperLog(HelperLogLevel level, std::string_view message) {
  std::string line = level == HelperLogLevel::info ? "info " : "error ";
  line += HelperIdentity::machServiceName();
  line += " xpc: ";
  line += message;
  line += '\n';
  // One write per line, so that lines of concurrent requests do not mix.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kelvane::helper
