/*
 * Builds the reason for a failed rclone run from its report. Causes are tried in a fixed order:
 * lack of space, the first failed file, the first error, then the last plain line. Lack of space
 * is measured afresh from source and destination, whereas the other causes quote rclone and are
 * cut to a limit. With none of them, the exit code stands alone, apart from the log path.
 */
#include "core/sync/rclone_failure.h"

#include <algorithm>
#include <cctype>

#include "platform/disk_room.h"
#include "platform/system_error.h"
#include "platform/tree_size.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCauseBytes = 400;

bool saysNoSpace(std::string text) {
  // tolower needs a value that fits unsigned char, and the phrases below must stay in lower case
  // to match.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("no space left on device") != std::string::npos ||
         text.find("disk quota exceeded") != std::string::npos ||
         text.find("file too big for remaining disk space") != std::string::npos;
}

std::string megabytes(std::uint64_t bytes) {
  return std::to_string((bytes + 1048575) / 1048576) + " MB";
}

std::string noSpaceCause(const std::string& source, const std::string& destination) {
  std::string cause = "no space left on the disk that holds " + destination;
  if (const auto room = diskRoomOf(destination)) {
    cause = "no space left on " + room->mountPoint +
            (room->source.empty() ? "" : " (" + room->source + ")") + ", which holds " +
            destination + ": " + megabytes(room->freeBytes) + " free";
  }
  try {
    // If measuring throws, nothing has been appended yet, so the cause stays whole without this
    // part.
    cause += ", and the copy needs up to " + megabytes(tmpfsBytesFor(source));
  } catch (const SystemError&) {
  }
  return cause;
}

std::string cut(std::string text) {
  // A text of 1000 bytes keeps its first 400 plus the dots.
  if (text.size() > kCauseBytes) text = text.substr(0, kCauseBytes) + "...";
  return text;
}

}  // namespace

std::string rcloneFailureReason(int status, const RCloneReport& report, const std::string& source,
                                const std::string& destination,
                                const std::optional<fs::path>& errorLog) {
  std::string cause;
  // Every failure is searched, not just the first: when the first file was refused for permissions
  // and the third for space, the full disk is reported.
  const bool noSpace =
      saysNoSpace(report.firstError) || saysNoSpace(report.lastPlainLine) ||
      std::any_of(report.failures.begin(), report.failures.end(),
                  [](const RCloneReport::Failure& f) { return saysNoSpace(f.message); });
  if (noSpace) {
    cause = noSpaceCause(source, destination);
  } else if (!report.failures.empty()) {
    const RCloneReport::Failure& first = report.failures.front();
    // rclone's words for a file written while it read it.
    if (first.message.find("source file is being updated") != std::string::npos) {
      cause = cut(first.object + " changed while it was copied (" + first.message + ")");
    } else {
      cause = cut(first.object + ": " + first.message);
    }
  } else if (!report.firstError.empty()) {
    cause = cut(report.firstError);
  } else if (!report.lastPlainLine.empty()) {
    cause = cut(report.lastPlainLine);
  }
  std::string reason = "exit code " + std::to_string(status);
  if (!cause.empty()) reason += ": " + cause;
  if (errorLog) reason += "; rclone's output is in " + errorLog->string();
  return reason;
}

}  // namespace kelvane
