// The modes and owners of a copied tree. rclone makes every file and
// folder it copies with the default mode (0644 and 0755 under the usual
// umask) and as the user it runs as: a private key kept 0600 would come
// back readable by all, a 0700 folder open, and a service's files in
// root's RAM disk would come back root's. So after each copy the copy is
// given what its source has, entry by entry.
//
// Set-user-ID and set-group-ID bits are never carried: root's copy of a
// user's program would be a program of root's that runs as root. The
// roots of both trees are left as they are (the folder's own mode is the
// volume's, not its content's).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/tree_copy.h"

namespace kelvane {

// The permission bits a copy takes from its source.
inline constexpr mode_t copiedModeBits = S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

struct ModeCopy {
  // Names (at any depth) that the copy leaves out: such entries below the
  // destination are its own, and are left as they are.
  std::function<bool(std::string_view name)> leftOut;
  // Paths (relative, "a/b") of the destination to leave as they are (what
  // a copy that adds only missing files found there); a folder's content
  // is still walked.
  std::function<bool(const std::string& path)> keep;
};

// Gives each folder and regular file below `to` the permission bits
// (copiedModeBits) of the entry of the same kind at the same place below
// `from`, and, as root, each of those and each symbolic link the owner and
// group of its source. Entries with no counterpart of their kind are left.
// So is what the caller cannot change: an entry another user owns, and,
// as root, a regular file with more than one link (it may be a name for a
// file outside the tree, which a chmod or chown would change too).
// Both trees are walked through open folders, following no link. A folder
// gets its mode after its content, so that one without search permission
// for its owner is still walked. Entries that go meanwhile are skipped.
// Throws SystemError.
void copyModes(const FolderBeneath& from, const FolderBeneath& to, const ModeCopy& how);

// Gives each folder below `root` its owner's read, write and search
// permission, and each regular file its owner's read and write permission,
// where they lack them and the caller owns them: a copy run as the owner
// can then write into and replace what an earlier copyModes made read-only.
// The next copyModes puts the modes back. Entries named by `leftOut` are
// left. Does nothing as root, who may write there anyway. Throws
// SystemError.
void openUpModes(const FolderBeneath& root,
                 const std::function<bool(std::string_view name)>& leftOut);

}  // namespace kelvane
