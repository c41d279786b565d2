// Copies of folder trees and single entries that a snapshot's generations
// are built with, outside rclone: a tree of hard links that costs no data,
// the undoing of such links before anything writes into the tree, and one
// entry copied whole with a check that it did not change while it was read.
// None of them follows a symbolic link or copies what is neither a folder,
// a regular file nor a symbolic link (rclone skips those too).
#pragma once

#include <filesystem>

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
  absent,     // nothing at `from` (any old `to` is removed)
};

// Copies the file or symbolic link `from` to `to`, replacing what is there
// in one rename (a temporary file beside `to`, its folders made as needed),
// with the mode and modification time of `from`. Throws SystemError, also
// when `from` is a folder or another kind of entry.
EntryCopy copyEntry(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelvane
