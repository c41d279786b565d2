// The line that shows a long copy's progress on a terminal: rewritten in
// place ("\r" ... erase to the end of the line) as rclone reports, and
// erased when the copy ends, so that nothing of it stays in the output.
// Never shown when standard error is not a terminal: scripts and logs see
// exactly the command's own lines.
#pragma once

#include <optional>
#include <string>

#include "core/sync/rclone_progress.h"

namespace kelvane::cli {

// What a copy is doing, from where it copies to (`support` is kelvane's
// support folder):
//   into a snapshot (below support/sync), from a mounted RAM disk
//                                                "saving to snapshot"
//   into a snapshot, from the plain folder       "reading the folder"
//   into a mounted RAM disk                      "restoring"
//   anywhere else: the folder beneath a RAM disk (attached below
//   support/covered), or a plain folder          "writing the folder"
std::string copyStep(const std::string& destination, bool sourceMounted, bool destinationMounted,
                     const std::string& support);

// "saving to snapshot  1.2 GB of 3.4 GB  120 of 10000 files  85.3 MB/s  0:26 left",
// with what rclone does not know yet left out, cut to `width` columns.
std::string progressText(const std::string& step, const RCloneSyncStats& stats, std::size_t width);

// Binds a sink that draws the line for every copy started on this thread
// while the returned binding lives; none when `quiet`, when standard error
// is not a terminal, or when TERM is unset or "dumb".
std::optional<RCloneProgressSink::Binding> terminalProgress(bool quiet);

}  // namespace kelvane::cli
