// Removal of a folder tree that others may change while it goes (a folder
// of another user's that root's kelvane deletes, say).
#pragma once

#include <filesystem>
#include <string>

namespace kelvane {

// Removes the folder at `path` (absolute) and all below it. The way there
// is looked up from "/" through no symbolic link, and the tree is walked
// through open folders, so that neither a link planted on the way nor a
// folder swapped for one meanwhile leads the removal out of the tree: a
// link in the tree is removed itself. Folders of the caller's that lack
// their owner's permissions (an earlier copy of a read-only folder) are
// opened up to be emptied. Nothing there is no failure. Throws SystemError
// (ELOOP when the way to `path` holds a link; EBUSY, with what lies above
// it removed, when another mount lies in the tree, which is left whole).
void removeTree(const std::filesystem::path& path);

// Removes `name` in the open folder `folder`, and all below it, walked
// the same way; `shown` names it in errors. Gone is no failure.
void removeTreeAt(int folder, const std::string& name, const std::filesystem::path& shown);

}  // namespace kelvane
