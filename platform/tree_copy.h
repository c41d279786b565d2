// Copies of folder trees and single entries that a snapshot's generations
// are built with, outside rclone: a tree of hard links that costs no data,
// the undoing of such links before anything writes into the tree, and one
// entry copied whole with a check that it did not change while it was read.
// None of them follows a symbolic link or copies what is neither a folder,
// a regular file nor a symbolic link (rclone skips those too).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <string>
#include "platform/unique_fd.h"

namespace kelvane {

// Makes `to` (absent) a copy of the tree `from` whose regular files are
// hard links to those of `from`: folders made anew with their mode and
// times, symbolic links made anew, both, as root, with their owner and
// group. Throws SystemError; `to` may then hold part of the tree.
void linkTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes every regular file below `root` that has other hard links, so
// that nothing written into `root` afterwards can reach a file of another
// tree. Returns how many it removed. Throws SystemError.
std::size_t unlinkSharedFiles(const std::filesystem::path& root);

// The folder at `root`, opened for a walk. As root, where someone else
// could change the way to it (onlyRootControls in folder_views.h), no link
// on the way is followed (ELOOP): a user could otherwise lead root's walk
// into a folder of root's alone. Else the path is followed as named, but
// for a link at its end. Throws SystemError.
UniqueFd openTreeRoot(const std::filesystem::path& root);

// An open folder below a root, reached without following any link: for
// walking a tree that others may change while it is walked.
class FolderBeneath {
 public:
  // The root itself, opened with openTreeRoot; throws SystemError.
  explicit FolderBeneath(const std::filesystem::path& root);
  // The folder `name` in this one, when it is a folder and not a link;
  // nullopt otherwise (also when it is gone). Throws SystemError on any
  // other failure.
  std::optional<FolderBeneath> child(const std::string& name) const;
  // Its entries' names, without "." and "..". Throws SystemError.
  std::vector<std::string> names() const;
  // What `name` in it is, not following a link; nullopt when it is gone.
  // Throws SystemError on any other failure.
  std::optional<struct stat> status(const std::string& name) const;
  // The first `bytes` bytes of the regular file `name` in it (fewer when
  // it is shorter); "" when it is no regular file. Never blocks on a
  // device or a pipe, since it opens nothing else.
  std::string head(const std::string& name, std::size_t bytes) const;
  // What the entry at `path` below this folder ("a/b") is, reached
  // through real folders only and not following a link at its end;
  // nullopt when it is gone or the way to it is not one of folders.
  std::optional<struct stat> statusBelow(const std::string& path) const;
  // The entry at `path` below this folder, opened as itself (O_PATH), so
  // reached; an invalid descriptor when it is gone or the way to it is not
  // one of folders.
  UniqueFd entryBelow(const std::string& path) const;
  // The kernel's number of the mount this folder lies on. Throws
  // SystemError.
  std::uint64_t mountID() const;

  int fd() const { return fd_->get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit FolderBeneath(int fd, std::filesystem::path path);
  std::shared_ptr<UniqueFd> fd_;
  std::filesystem::path path_;
};

enum class EntryCopy {
  unchanged,  // copied, and nothing about the source changed while it was read
  changed,    // copied whole, but the source changed meanwhile
  absent,     // nothing at the source's place (any old copy is removed)
};

// Copies the file or symbolic link at `path` (relative, "a/b") below
// `fromRoot` to the same place below `toRoot`, replacing what is there in
// one rename (a temporary file beside it), with the modification time of
// the source, its permission bits but for set-user-ID and set-group-ID
// (tree_modes.h says why) and, as root, its owner and group. A regular file is copied up to the
// size it had when the copy began, so that one that keeps growing is still copied once. No symbolic
// link is followed on either side: on the source's way, one makes the source count as absent (it is
// not what the tree holds at that place); on the copy's way, one (or a file where a folder belongs)
// is replaced by a real folder, so that nothing is written outside `toRoot`. Throws SystemError,
// also when the source is a folder or another kind of entry.
EntryCopy copyEntry(const FolderBeneath& fromRoot, const FolderBeneath& toRoot,
                    const std::string& path);
EntryCopy copyEntry(const std::filesystem::path& fromRoot, const std::filesystem::path& toRoot,
                    const std::string& path);

}  // namespace kelvane
