#include "cli/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvane::cli {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void printResult(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeAll(STDOUT_FILENO, line);
}

void failCommand(std::string_view message, int status) {
  std::string line = "rdm: ";
  line.append(message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
  throw ExitStatus{status};
}

}  // namespace kelvane::cli
