// Whether anything in a folder tree changed after a moment, from the status
// change times (ctime) of its entries. A file's ctime moves with every
// write, truncation, rename, link count or permission change, and a
// folder's with every entry added, removed or renamed in it; no program can
// set it back. So one walk that compares them tells of every change,
// deletions included, without reading any content. Two kinds of change
// escape it: a write through a shared memory map of a tmpfs file, which
// moves no time, and any change while the clock was set back.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// An entry's status change time (ctime) as a time point.
std::chrono::system_clock::time_point ctimeOf(const struct stat& status);

// True as soon as an entry at or below `root` (the root itself included)
// has a ctime at or after `since`, and also when any part of the tree
// cannot be examined, since nothing can then be ruled out, or holds a
// mount of another file system. Never follows a symbolic link. The kernel stamps ctime
// from a clock that may lag the system clock by a few milliseconds: callers
// leave that much room in `since`.
bool treeChangedSince(const std::filesystem::path& root,
                      std::chrono::system_clock::time_point since);

// The entries at or below `root` (the root itself as "") whose ctime is at
// or after `since`, as paths relative to `root`, in walk order; nullopt
// when part of the tree cannot be examined. Unlike treeChangedSince it
// walks into mounts inside the tree, as a copy of the tree does, and goes
// on to the end, so that it tells every entry that changed: a folder
// stands for the entries added to, removed from or renamed in it.
std::optional<std::vector<std::string>> changedEntriesSince(
    const std::filesystem::path& root, std::chrono::system_clock::time_point since);

}  // namespace kelvane
