// The folders a root process hands a tool (rclone) by name, when someone
// other than root may change a folder on the way or the folder itself: a
// user could swap a folder above for a link, or plant a link inside, and
// lead root's copy or deletion anywhere. Such a folder is opened now, with
// no link on the way followed, and the tool is given a view of what was
// opened: bound, in the tool's own mount namespace, at a folder of root's,
// with no link below it followed (spawn.h, SpawnOptions::views).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace kelvane {

// Whether root alone can change `path` and every folder on the way to it:
// each is a folder (no link) of root's that nobody else may write in (or
// sticky, with the entry on the way root's), with no access list. A part
// of the path that does not exist yet counts as root's, when the folder it
// would be made in is.
bool onlyRootControls(const std::filesystem::path& path);

class FolderViews {
 public:
  // For each of `paths`, in order: the path itself where onlyRootControls
  // says so; else a view of the folder it leads to now, reached through no
  // link (ELOOP otherwise), keeping a final "/". The views go in
  // `home`/views/<n> (kept, for the next run: a kelvane killed meanwhile
  // leaves nothing more) when root alone controls `home`; else in a folder
  // made in /tmp and removed again. Throws SystemError.
  explicit FolderViews(const std::vector<std::string>& paths,
                       const std::optional<std::filesystem::path>& home = std::nullopt);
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
                const std::optional<std::filesystem::path>& home);
  void removeFolders();

  std::vector<std::string> paths_;
  std::vector<SpawnOptions::FolderView> views_;
  std::vector<UniqueFd> folders_;
  std::vector<int> viewOf_;    // for each path, its view in folders_, or -1
  std::filesystem::path top_;  // the folder of root's the views go in; empty when none
  bool madeTop_ = false;       // made in /tmp for this object, and removed with it
};

}  // namespace kelvane
