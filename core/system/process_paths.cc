/*
 * Finds the executable path of a process as valid UTF-8, and the outermost ".app" folder in a path
 * by looking at its text alone.
 */
#include "core/system/process_paths.h"

#include "platform/process_info.h"
#include "platform/unicode.h"

namespace kelvane {

std::optional<std::string> ProcessExecutablePath::path(pid_t pid) {
  auto bytes = readExecutableLink(pid);
  if (!bytes) return std::nullopt;
  return unicode::repairUtf8(*bytes);
}

std::optional<std::string> AppBundlePath::enclosingBundle(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    // The scan runs from the left and returns at the first match, so a bundle nested inside
    // another yields the outer one.
    if (component.ends_with(".app")) {
      // Rebuild from the components: repeated and trailing slashes go.
      std::string rebuilt;
      std::size_t i = 0;
      if (path.starts_with('/')) rebuilt = "/";
      while (i < end) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos || next > end) next = end;
        // Empty components are skipped: "//a//T.app/x" gives "/a/T.app". A path without a leading
        // slash stays relative.
        if (next > i) {
          if (!rebuilt.empty() && rebuilt.back() != '/') rebuilt += '/';
          rebuilt.append(path.substr(i, next - i));
        }
        i = next + 1;
      }
      return rebuilt;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace kelvane
