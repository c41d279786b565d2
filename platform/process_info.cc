#include "platform/process_info.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace kelvane {

std::optional<std::string> readExecutableLink(pid_t pid) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::readlink(link.c_str(), buffer.data(), buffer.size() - 1) < 1) return std::nullopt;
  return std::string(buffer.data(), std::strlen(buffer.data()));
}

std::chrono::nanoseconds bootClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace kelvane
