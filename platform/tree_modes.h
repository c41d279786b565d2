// The modes and owners of a copied tree. rclone makes every file and
// folder it copies as the user it runs as, with its umask (kelvane gives
// it 077, so that nobody else can read a copy while it is made): a private
// key kept 0600 would come back 0600 only by chance, a 0755 folder closed,
// and a service's files in root's RAM disk would come back root's. So
// after each copy the copy is given what its source has, entry by entry.
//
// Set-user-ID bits, and set-group-ID bits of files, are never carried:
// root's copy of a user's program would be a program of root's that runs
// as root (a folder's set-group-ID bit only hands its group to new
// entries, and is carried). The roots of both trees are left as they are
// (the folder's own mode is the volume's, not its content's), and so is
// what lies on another mount than the destination's root: a mount moved
// into the tree is not the tree's.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tree_copy.h"
#include "platform/unique_fd.h"

namespace kelvane {

// chmod of the entry `entry` is open on (O_PATH, or any other way), not
// following a link: `shown` names it in errors. Throws SystemError.
void changeMode(const UniqueFd& entry, mode_t mode, const std::filesystem::path& shown);

// The permission bits a copy takes from its source (a folder also keeps
// S_ISGID).
inline constexpr mode_t copiedModeBits = S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

struct ModeCopy {
  // Names (at any depth) that the copy leaves out: such entries below the
  // destination are its own, and are left as they are.
  std::function<bool(std::string_view name)> leftOut;
  // Paths (relative, "a/b") of the destination to leave as they are (what
  // a copy that adds only missing files found there); a folder's content
  // is still walked.
  std::function<bool(const std::string& path)> keep;
  // The moment the copy began. A source entry whose status changed since
  // (renamed, linked, written, its mode changed) may not be the one the
  // copy read at its name: its copy's mode is left as the copy made it
  // (closed) but, as root, it takes the owner the source has now (never the
  // runner's), and the next copy sees it whole (see also replaceInDoubt).
  // One that did not stayed there throughout, and is what was copied.
  std::optional<std::chrono::system_clock::time_point> unchangedSince;
  // The snapshot, for a copy from a folder others control, whose entries
  // an earlier copy left closed (copyModes): as root, a source entry of
  // root's in a folder someone else may rename in takes the mode and owner
  // of the entry at its place below this tree when it is the very same: a
  // file with no other name holding the same bytes (and size and time), a
  // folder holding the same tree of names, kinds and bytes. Not by its
  // name, size and time alone: she may rename root's copies in her folder,
  // and give her own files any size and time. Another user's entry in the
  // source gives its own: she may put anything in that folder, but it
  // stays hers.
  const FolderBeneath* sameEntriesFrom = nullptr;
  // With unchangedSince, for a copy from a folder someone else may change:
  // gets the paths (relative) of what the copy may not have read as it is
  // now, and is left as the copy made it: a file whose status changed, and
  // a folder in which something was renamed, made or removed (her folder
  // exchanged for root's while the copy read it, and back), whose whole
  // content is then in doubt ("" for the destination's root). See
  // removeUnsettled.
  std::vector<std::string>* unsettled = nullptr;
  // With sameEntriesFrom (even empty): gets the paths of root's
  // entries in a source folder someone else may rename in that are not the
  // very same as the reference's at their place, and leaves them as the
  // copy made them. Each is one of root's closed copies that she renamed,
  // of a file of root's or of hers (she put it into root's RAM disk, and
  // the save left its copy in her folder closed, root's): taken for
  // root's, her bytes would become root's; given to her, root's would
  // become hers. The copy leaves them out (removeUnclaimed).
  std::vector<std::string>* unclaimed = nullptr;
  // With unchangedSince, as root: in a source folder someone else may
  // rename in, a copy of what changed while the copy read it (or lies in a
  // folder that did) is kept only if it holds the very bytes its source
  // holds now, and is removed otherwise, for the next copy to make again.
  // She may exchange her file for root's while the copy reads it, and back:
  // its copy would hold root's bytes and become hers (or hers, root's). For
  // a copy that is made again until nothing changes (a save's passes); a
  // last look after the copies leaves it off, so as not to drop a file
  // that keeps changing.
  bool replaceInDoubt = false;
  // The destination lies where only root may go (root's snapshot, in its
  // 0700 container): a folder of hers there is no folder she may rename
  // in, and what it holds keeps its owner. (The folder beneath a RAM disk
  // is attached at a place of root's too, but is hers where it is.)
  bool destinationPrivate = false;
  // As root: nothing below a source folder someone else may rename in is
  // changed (nor walked into). For a last look after copies that already
  // gave each such entry the owner of what they read (copyEntry): by its
  // name now, it could take the owner of the entry she exchanged it with.
  bool leaveWhereOthersRename = false;
};

// Gives each folder and regular file below `to` the permission bits
// (copiedModeBits) of the entry of the same kind at the same place below
// `from`, and, as root, each of those and each symbolic link the owner and
// group of its source. Entries with no counterpart of their kind are left.
// So is what the caller cannot change: an entry another user owns, and,
// as root, a regular file with more than one link (it may be a name for a
// file outside the tree, which a chmod or chown would change too).
// As root, in a destination folder that someone else may rename in (hers,
// or one others may write in that is not sticky), she could give root's
// copy of one file the name of another between the copy and this walk,
// and so that one's owner or open mode: there entries stay root's and
// take only their source's owner bits (and sticky bit), and one another
// user put there is left.
// Both trees are walked through open folders, following no link. A folder
// gets its mode after its content, so that one without search permission
// for its owner is still walked. Entries that go meanwhile are skipped.
// Throws SystemError.
void copyModes(const FolderBeneath& from, const FolderBeneath& to, const ModeCopy& how);

// Removes below `to` what copyModes found unsettled, for the copy to make
// again: the file at each such path, and all that each such folder holds;
// but what `keep` names (what was there before a copy that only adds), and
// in a kept folder only what it does not name. Gone is no failure. Throws
// SystemError.
void removeUnsettled(const FolderBeneath& to, const std::vector<std::string>& unsettled,
                     const std::function<bool(const std::string&)>& keep);

// Removes below `copy` (a copy of `source`) the copies of each entry at
// `paths` (relative) that lies in a source folder someone other than root
// may rename in, and all below it; gone is no failure. For a copy made
// again until nothing changes: what changed while the last copy read it,
// there, may have been exchanged for another entry (and back) while it was
// read, and must be read again rather than found the same by its size and
// time. Throws SystemError.
void removeWhereOthersRename(const FolderBeneath& source, const FolderBeneath& copy,
                             const std::vector<std::string>& paths);

// Removes below `to` what copyModes found unclaimed: each such entry and
// all below it, but what `keep` names (and in a kept folder, what it does
// not name). Gone is no failure. Throws SystemError.
void removeUnclaimed(const FolderBeneath& to, const std::vector<std::string>& unclaimed,
                     const std::function<bool(const std::string&)>& keep);

// What a copy run as the owner of its destination must be able to write:
// each folder it writes in needs its owner's read, write and search
// permission, each file it writes into its owner's read and write.
struct OpeningUp {
  // Names (at any depth) the copy leaves out, as in ModeCopy.
  std::function<bool(std::string_view name)> leftOut;
  // Folders with no counterpart in the source too: a copy that removes
  // what the source lacks must write in them.
  bool foldersWithoutCounterpart = false;
  // Files with a counterpart too: a copy that writes into the files that
  // differ (rather than only adding missing ones) needs them.
  bool files = false;
};

// What openUpModes changed: each entry (relative path) and its mode before.
using OpenedUp = std::vector<std::pair<std::string, mode_t>>;

// Gives what `how` says of the destination `to` (folders that are also
// below `from`, and the rest as asked) the owner's permissions they lack,
// where the caller owns them: an earlier copyModes may have made them
// read-only for the owner, and the next copy must write there. A file with
// more than one link is left (its other names are not the copy's). Does
// nothing as root, who may write there anyway. Returns what it changed,
// for putBackModes. Throws SystemError.
OpenedUp openUpModes(const FolderBeneath& from, const FolderBeneath& to, const OpeningUp& how);

// Gives what openUpModes changed below `to` its mode before again, where
// it is still there (reached through real folders only); a copyModes after
// it then gives the rest their source's. Throws SystemError.
void putBackModes(const FolderBeneath& to, const OpenedUp& opened);

}  // namespace kelvane
