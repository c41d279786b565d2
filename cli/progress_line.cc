#include "cli/progress_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cli/terminal.h"
#include "core/system/mount_point_probe.h"
#include "core/volume/app_support_locator.h"

namespace kelvane::cli {
namespace {

// Decimal units, as the volume sizes are shown.
std::string bytesText(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

std::string durationText(std::int64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

std::size_t terminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

std::string copyStep(const std::string& destination, bool sourceMounted, bool destinationMounted,
                     const std::string& support) {
  const auto below = [&](const std::string& folder) {
    return destination.starts_with(support + "/" + folder + "/");
  };
  if (below("sync")) return sourceMounted ? "saving to snapshot" : "reading the folder";
  if (below("covered")) return "writing the folder";
  return destinationMounted ? "restoring" : "writing the folder";
}

std::string progressText(const std::string& step, const RCloneSyncStats& stats, std::size_t width) {
  std::string text = step;
  if (stats.totalBytes > 0) {
    text += "  " + bytesText(static_cast<double>(stats.bytes)) + " of " +
            bytesText(static_cast<double>(stats.totalBytes));
  }
  if (stats.unitsTotal > 0) {
    text += "  " + std::to_string(stats.unitsDone) + " of " + std::to_string(stats.unitsTotal) +
            " files";
  }
  if (stats.speed > 0) text += "  " + bytesText(stats.speed) + "/s";
  if (stats.eta >= 0) text += "  " + durationText(stats.eta) + " left";
  // A line longer than the terminal wraps, and "\r" no longer reaches its
  // start; the last column stays free for the cursor.
  if (width > 1 && text.size() > width - 1) text.resize(width - 1);
  return text;
}

std::optional<RCloneProgressSink::Binding> terminalProgress(bool quiet) {
  // A terminal that knows no escape sequences would show them.
  const char* term = std::getenv("TERM");
  if (quiet || ::isatty(STDERR_FILENO) != 1 || term == nullptr || *term == '\0' ||
      std::string_view(term) == "dumb") {
    return std::nullopt;
  }
  struct Line {
    std::string step;
    bool drawn = false;
  };
  auto line = std::make_shared<Line>();
  RCloneProgressSink sink;
  sink.onStart = [line](const std::string& source, const std::string& destination) {
    line->step = copyStep(destination, MountPointProbe::isMountPoint(source),
                          MountPointProbe::isMountPoint(destination),
                          AppSupportLocator::directoryPath().string());
  };
  sink.onStats = [line](const RCloneSyncStats& stats) {
    // Drawn on the loop that drains rclone's output: a terminal that takes
    // nothing now (paused with Ctrl-S, a stalled connection) must not stop
    // the copy, so a report that cannot be written at once is left out.
    pollfd terminal{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&terminal, 1, 0) != 1 || (terminal.revents & POLLOUT) == 0) return;
    writeToStandardError("\r" + progressText(line->step, stats, terminalWidth()) + "\x1b[K");
    line->drawn = true;
  };
  sink.onEnd = [line] {
    if (line->drawn) writeToStandardError("\r\x1b[K");
    line->drawn = false;
  };
  return std::optional<RCloneProgressSink::Binding>(std::in_place, std::move(sink));
}

}  // namespace kelvane::cli
