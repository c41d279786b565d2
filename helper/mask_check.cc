#include "helper/mask_check.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <optional>
#include <string>

#include "helper/helper_log.h"
#include "helper/mount_rules.h"
#include "helper/refusal.h"
#include "platform/mount_identity.h"

namespace kelvane::helper {
namespace {

// Whether someone other than root may rename what is in the folder at
// `path`, or `next`, the entry in it on the way down (unknown counts as
// yes): its owner, a group or every user with write permission, an access
// list; in a sticky folder, whoever owns the entry (none named: unknown).
bool othersMayRenameIn(const std::string& path, const std::string& next) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) return true;
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0) return true;
  if (!(info.st_mode & (S_IWGRP | S_IWOTH))) return false;
  if (!(info.st_mode & S_ISVTX)) return true;
  struct stat entry {};
  return next.empty() || ::lstat(next.c_str(), &entry) != 0 || entry.st_uid != 0;
}

// Where a path of `mount`'s (under its mount point, as the table writes
// it) is in its file system: from the file system's own root, as the
// table's root field writes it. nullopt when the path is not under it.
std::optional<std::string> inFileSystem(const MountEntry& mount, const std::string& path) {
  const std::string top = mount.mountPoint == "/" ? "" : mount.mountPoint;
  if (path != mount.mountPoint && !path.starts_with(top + "/")) return std::nullopt;
  const std::string rest = path == mount.mountPoint ? "" : path.substr(top.size());
  if (mount.root == "/") return rest.empty() ? "/" : rest;
  return mount.root + rest;
}

// A path in this namespace to `inFs` (a folder of the file system of
// `device`, from its root) through one of its mounts; nullopt when no
// mount shows it.
std::optional<std::string> reachable(const std::vector<MountEntry>& table, std::uint64_t device,
                                     const std::string& inFs) {
  for (const MountEntry& mount : table) {
    if (mount.device != device) continue;
    const std::string root = mount.root == "/" ? "" : mount.root;
    if (inFs != mount.root && !inFs.starts_with(root + "/")) continue;
    const std::string rest = inFs == mount.root ? "" : inFs.substr(root.size());
    const std::string top = mount.mountPoint == "/" ? "" : mount.mountPoint;
    return rest.empty() ? mount.mountPoint : top + rest;
  }
  return std::nullopt;
}

}  // namespace

void requireNoMaskToMoveIn(const PathUse& use, const MountEntry& ramDisk,
                           const std::vector<MountEntry>& table,
                           const std::optional<std::vector<std::uint64_t>>& listedBefore,
                           const std::vector<std::uint64_t>& ramDisks,
                           const std::filesystem::path& runDirectory, const PeerCredentials& peer) {
  if (peer.uid == 0) return;
  const MountEntry* beneath = mountNumbered(table, ramDisk.parentId);
  if (beneath == nullptr) throw refuse(use.what, "the mount beneath is not in the mount table");
  const std::optional<std::string> covered = inFileSystem(*beneath, ramDisk.mountPoint);
  if (!covered) throw refuse(use.what, "the folder beneath cannot be placed in its file system");
  const std::string hidden = "another mount, at ";
  for (const MountEntry& entry : table) {
    const MountEntry* on = mountNumbered(table, entry.parentId);
    if (on == nullptr || on->device != beneath->device || entry.id == ramDisk.id ||
        entry.id == on->id) {
      continue;
    }
    if (std::find(ramDisks.begin(), ramDisks.end(), entry.id) != ramDisks.end()) continue;
    if (entry.fileSystemType.starts_with("fuse") &&
        optionValue(entry.superOptions, "user_id") != "0") {
      continue;
    }
    // What the helper attached itself, in folders of root's alone.
    if (entry.mountPoint.starts_with(runDirectory.string() + "/")) continue;
    const std::optional<std::string> at = inFileSystem(*on, entry.mountPoint);
    const std::string named = escapedText(entry.mountPoint);
    if (!at) throw refuse(use.what, hidden + named + ", cannot be placed in its file system");
    if (at->starts_with(*covered + "/")) {
      throw refuse(use.what, hidden + named + ", sits in the folder beneath");
    }
    // The folders above it from the deepest one above the covered folder
    // too, whose entries on the way may be renamed, down to its own.
    std::size_t common = 0;
    for (std::size_t i = 1; i <= at->size() && i <= covered->size(); ++i) {
      if (i == at->size() || (*at)[i] == '/') {
        if (covered->compare(0, i, *at, 0, i) == 0 &&
            (i == covered->size() || (*covered)[i] == '/')) {
          common = i;
        }
      }
    }
    for (std::size_t from = common;;) {
      const std::size_t next = at->find('/', from + 1);
      const std::string folder = from == 0 ? "/" : at->substr(0, from);
      // The mount point itself shows the mount's root, not the folder
      // beneath it, whose owner is not known here: as if not root.
      const std::optional<std::string> folderHere = reachable(table, beneath->device, folder);
      const std::optional<std::string> belowHere =
          next == std::string::npos ? std::optional<std::string>("")
                                    : reachable(table, beneath->device, at->substr(0, next));
      if (!folderHere || !belowHere || othersMayRenameIn(*folderHere, *belowHere)) {
        throw refuse(use.what, hidden + named +
                                   ", lies in a folder that others than root may change, so it "
                                   "could be moved into the folder beneath");
      }
      if (next == std::string::npos) break;
      from = next;
    }
  }
  // A mount the table leaves out (its folder moved out of the reach of the
  // mount it lies on) could be moved back, into the folder beneath: where
  // the kernel lists mounts by id, none may lie on this file system. Listed
  // before the table was read, so that one hidden then is found, however
  // renames went since.
  if (!listedBefore) return;
  for (const UnlistedMount& mount : mountsMissingFrom(*listedBefore, table)) {
    if (mount.parentDevice != beneath->device ||
        std::find(ramDisks.begin(), ramDisks.end(), mount.tableID) != ramDisks.end()) {
      continue;
    }
    throw refuse(use.what,
                 "another mount on the file system of the folder beneath is out of the mount "
                 "table's sight (its folder was moved out of the reach of the mount it lies on), "
                 "so it could be moved into the folder beneath");
  }
}

}  // namespace kelvane::helper
