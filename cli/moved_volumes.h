// A RAM disk goes with its folder when the folder, or a folder above it,
// is renamed or moved while it is mounted: the mount follows the folder.
// Its registry entry would then lead to a folder with nothing mounted on
// it, and a mount there would make a second, empty RAM disk. So the
// commands that act on registered volumes first look for their RAM disks
// where they are now (by the mount their mount record names, see
// mount_records.h) and move the entries with them.
#pragma once

#include "cli/cli_context.h"

namespace kelvane::cli {

// For each registered volume whose RAM disk is mounted elsewhere than its
// registered path: the entry takes the new path (and, when the folder's
// own name changed and the volume had no name of its own, keeps its old
// name as its custom name, so that its saves stay where they are), the
// registry is saved under its lock, and a line says so on standard error:
// "rdm: 'Work' moved with its folder from OLD to NEW; the registry now has
// the new path". Where the registry cannot be saved, the context alone
// follows the move (it survives reloadVolumes) and the line says the
// registry was not changed. Never ends the command.
void followMovedVolumes(CLIContext& context);

}  // namespace kelvane::cli
