// The folders a process hands a tool (rclone) by name, when someone other
// than root and the process's own user may change a folder on the way or
// the folder itself: another user could swap a folder above for another, or
// for a link, or plant a link inside, and lead the copy anywhere. Such a
// folder is opened now, with no link on the way followed, and the tool is
// given a view of what was opened, in the tool's own mount namespace, at a
// folder that only the process's user (and root) may change
// (spawn.h, SpawnOptions::views): for root, a detached copy of the folder's
// mount, with no link below it followed; for another user, who may not
// copy mounts, what the tool's own user namespace finds at the path as it
// starts, once it has checked that it is the folder opened here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace kelvane {

// Whether root and `uid` alone can change `path` and every folder on the
// way to it: each is a folder (no link) of root's or uid's that nobody else
// may write in (or sticky, with the entry on the way root's or uid's),
// with no access list. A part of the path that does not exist yet counts
// as controlled, when the folder it would be made in is.
bool onlyControlledBy(const std::filesystem::path& path, uid_t uid);
inline bool onlyRootControls(const std::filesystem::path& path) {
  return onlyControlledBy(path, 0);
}

// Whether anyone but root may reach `path` (search every folder on the
// way): false when a folder on the way is root's, searchable by its owner
// alone, with no access list.
bool othersMayReach(const std::filesystem::path& path);

class FolderViews {
 public:
  // For each of `paths`, in order: the path itself where onlyControlledBy
  // says so for this process's effective user; else a view of the folder it
  // leads to now, reached through no link (ELOOP otherwise), keeping a final
  // "/". The views go in `home`/views/<n> (kept, for the next run: a kelvane
  // killed meanwhile leaves nothing more) when that user controls `home`;
  // else in a folder made in /tmp and removed again. Throws SystemError.
  // `opened` may give, for each path, a folder already open on it (else
  // -1): its view is of that folder, not of what the path leads to now.
  explicit FolderViews(const std::vector<std::string>& paths,
                       const std::optional<std::filesystem::path>& home = std::nullopt,
                       const std::vector<int>& opened = {});
  ~FolderViews();
  FolderViews(const FolderViews&) = delete;
  FolderViews& operator=(const FolderViews&) = delete;

  // What to hand the tool in place of each of the paths.
  const std::vector<std::string>& paths() const { return paths_; }
  // For the tool's SpawnOptions::views; empty when no path needed one.
  const std::vector<SpawnOptions::FolderView>& views() const { return views_; }
  // Whether the view of paths()[i] is of the folder `fd` is open on (the
  // same file system and inode); true where the path itself is handed on.
  bool shows(std::size_t i, int fd) const;

 private:
  void addViews(const std::vector<std::string>& paths,
                const std::optional<std::filesystem::path>& home, const std::vector<int>& opened);
  void removeFolders();

  std::vector<std::string> paths_;
  std::vector<SpawnOptions::FolderView> views_;
  uid_t user_;
  std::vector<UniqueFd> folders_;  // root's copies of mounts; other users' folders
  std::vector<int> viewOf_;        // for each path, its view in folders_, or -1
  std::filesystem::path top_;      // the folder of root's the views go in; empty when none
  bool madeTop_ = false;           // made in /tmp for this object, and removed with it
};

}  // namespace kelvane
