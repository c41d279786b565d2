// The executable of a process, and the application bundle around a path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

namespace ProcessExecutablePath {
// The executable path of process `pid` (from /proc/PID/exe), invalid UTF-8
// repaired; nullopt when the system does not tell.
std::optional<std::string> path(pid_t pid);
}  // namespace ProcessExecutablePath

namespace AppBundlePath {
// The path up to and including the first component that ends in ".app":
// "/Applications/Tool.app/Contents/MacOS/tool" gives "/Applications/Tool.app".
std::optional<std::string> enclosingBundle(std::string_view path);
}  // namespace AppBundlePath

}  // namespace kelvane
