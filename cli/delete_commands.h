// The three commands that end a volume's life: delete, delete-keep-folder
// and trash. Each unmounts the volume when mounted (never saving), removes
// it from the registry and removes its sync container; they differ in what
// happens to the folder. When a mirror-pending marker says the folder is
// behind the snapshot, delete-keep-folder first copies the snapshot into
// the folder (or changes nothing), and delete and trash say that content
// will be discarded and ask unless forced.
#pragma once

#include <string>

#include "cli/command_definition.h"

namespace kelvane::cli {

struct DeleteCommand {
  std::string ref;
  bool force = false;
  bool debug = false;

  // Asks first unless forced, then removes the folder with everything in it.
  void run() const;
};

struct DeleteKeepFolderCommand {
  std::string ref;
  bool quiet = false;  // no progress line on a terminal
  bool debug = false;

  void run() const;  // leaves the folder untouched
};

struct TrashCommand {
  std::string ref;
  bool force = false;  // asked only when content would be discarded
  bool debug = false;

  void run() const;  // moves the folder to the user's Trash
};

// "y" or "yes" in any letter case, nothing else (no trimming).
bool isYes(const std::string& answer);

extern const CommandDefinition kTrashDefinition;
extern const CommandDefinition kDeleteDefinition;
extern const CommandDefinition kDeleteKeepFolderDefinition;

}  // namespace kelvane::cli
