// The helper's run directory (/run/kelvane by default): its mount record
// (mount_ledger.h) and the folders where it attaches what a caller asks to
// see beneath a RAM disk.
//
//   <run>/                  root, 0755
//   <run>/mounts/           root, 0700: the mount record
//   <run>/released/         root, 0700: state.json, what the watch on
//                           unmounted RAM disks is for (released_ram_disks.h)
//   <run>/covered/          root, 0711
//   <run>/covered/<uid>/    root, 0700, and an access list that lets <uid>
//                           alone pass through (0711 where the file system
//                           has no access lists)
//   <run>/covered/<uid>/<name>/  root, 0755: where one attachment goes
//
// No user can rename anything in this tree, so the helper may use these
// paths by name. The run directory itself must lie on a path where only
// root can rename folders: every folder above it is root's and writable by
// root alone, or sticky (as /tmp is).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/mount_system.h"

namespace kelvane::helper {

inline constexpr const char* kDefaultRunDirectory = "/run/kelvane";

class RunDirectory {
 public:
  // Makes what is missing and checks the rest. Throws SystemError.
  explicit RunDirectory(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path ledger() const { return root_ / "mounts"; }
  std::filesystem::path releasedState() const { return root_ / "released" / "state.json"; }
  std::filesystem::path coveredFolders(uid_t uid) const;

  // <run>/covered/<uid>/<name>, made when missing (the folders above it
  // made or set right), pinned; what is there is for the caller to check.
  // `name` is one path component of digits, letters and dashes. Throws
  // SystemError.
  PinnedDirectory attachPoint(uid_t uid, const std::string& name) const;
  // Removes every attach point that is an empty folder with nothing
  // attached: those a helper killed between making one and attaching on
  // it, or between detaching and removing it, left. For the start, when no
  // call is under way. How many it removed; never throws.
  int removeEmptyAttachPoints() const;

 private:
  std::filesystem::path root_;
};

// A folder of root's at `path` with exactly `mode`, made when missing,
// reached without links; open (O_RDONLY). Throws SystemError (EPERM when
// something else is there).
UniqueFd rootFolder(const std::filesystem::path& path, mode_t mode);

}  // namespace kelvane::helper
