// Copies of folder trees and single entries that a snapshot's generations
// are built with, outside rclone: a tree of hard links that costs no data,
// the undoing of such links before anything writes into the tree, and one
// entry copied whole with a check that it did not change while it was read.
// None of them follows a symbolic link or copies what is neither a folder,
// a regular file nor a symbolic link (rclone skips those too).
#pragma once

#include <filesystem>
#include <string>

namespace kelvane {

// Makes `to` (absent) a copy of the tree `from` whose regular files are
// hard links to those of `from`: folders made anew with their mode and
// times, symbolic links made anew. Throws SystemError; `to` may then hold
// part of the tree.
void linkTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes every regular file below `root` that has other hard links, so
// that nothing written into `root` afterwards can reach a file of another
// tree. Returns how many it removed. Throws SystemError.
std::size_t unlinkSharedFiles(const std::filesystem::path& root);

enum class EntryCopy {
  unchanged,  // copied, and nothing about the source changed while it was read
  changed,    // copied whole, but the source changed meanwhile
  absent,     // nothing at the source's place (any old copy is removed)
};

// Copies the file or symbolic link at `path` (relative, "a/b") below
// `fromRoot` to the same place below `toRoot`, replacing what is there in
// one rename (a temporary file beside it), with the mode and modification
// time of the source. A regular file is copied up to the size it had when
// the copy began, so that one that keeps growing is still copied once.
// No symbolic link is followed on either side: on the source's way, one
// makes the source count as absent (it is not what the tree holds at that
// place); on the copy's way, one (or a file where a folder belongs) is
// replaced by a real folder, so that nothing is written outside `toRoot`.
// Throws SystemError, also when the source is a folder or another kind of
// entry.
EntryCopy copyEntry(const std::filesystem::path& fromRoot, const std::filesystem::path& toRoot,
                    const std::string& path);

}  // namespace kelvane
