/*
 * Ends a registered volume's life in one of three ways, which share a common path. Each run method
 * resolves its reference, takes the volume's lock, settles what becomes of content held only by
 * the snapshot, and then calls unregister, the step that drops both the registry entry and the
 * snapshot. That order matters: questions and the rescue copy have to come before unregister,
 * while deleting or trashing the folder has to come after it, once the RAM disk no longer covers
 * the path. The command definitions at the end bind command-line options to these structs.
 */
#include "cli/delete_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include "cli/cli_context.h"
#include "cli/command_locks.h"
#include "cli/core_errors.h"
#include "cli/interrupts.h"
#include "cli/mount_records.h"
#include "cli/moved_volumes.h"
#include "cli/progress_line.h"
#include "cli/rclone_locator.h"
#include "cli/terminal.h"
#include "cli/volume_ref.h"
#include "core/sync/save_state.h"
#include "core/workflows/save_to_disk_workflow.h"
#include "platform/system_error.h"
#include "platform/trash.h"
#include "platform/tree_removal.h"

namespace kelvane::cli {
namespace {

namespace fs = std::filesystem;

// Looks at the path itself and does not follow a link, so a dangling symbolic link still counts as
// present. The error_code overload reports a failed lookup without throwing.
bool existsAt(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Unmounts (without saving) when mounted, unregisters every entry with the
// volume's id, and removes its sync container, ignoring failures there. The
// caller holds the volume's lock.
void unregister(CLIContext& context, const Volume& volume) {
  // Unmounting comes first, while the volume is still registered: if it throws, the registry entry
  // and the snapshot are both untouched.
  if (context.isMounted(volume)) {
    context.service->unmount(volume);
  }
  {
    // The inner block limits the registry lock to the change of the list and its saving; it is
    // released before the slower removal of the sync container.
    const FileLock registryLock = lockRegistry(context, "delete", volume.displayName());
    // Matches by id and not by path or name, so duplicate entries of one volume go together.
    std::erase_if(context.volumes, [&](const Volume& v) { return v.id() == volume.id(); });
    context.saveVolumes();  // a RegistryError reaches the root: "Error: ..."
  }
  // Only after the registry is saved: if saving throws, the snapshot survives along with the entry
  // that refers to it.
  SaveState(volume).discard();
  removeVolumeLockFile(context, volume);
}

// A mirror-pending marker: the snapshot, which goes with the container,
// holds content the folder lacks.
bool folderBehindSnapshot(const Volume& volume) { return SaveState(volume).savePending(); }

// Returns a bare phrase; the caller adds the "rdm: " prefix and the newline.
std::string discardNotice(const Volume& volume) {
  return "the snapshot of " + volume.displayName() + " holds content that never reached its " +
         "folder at " + volume.mountPath() + "; it will be discarded";
}

// Asks `question` on standard error; anything but yes ends the command.
void confirmOrAbort(const std::string& question) {
  // The prompt goes to standard error, which keeps it out of redirected standard output.
  writeToStandardError(question);
  std::string answer;
  std::getline(std::cin, answer);  // end of input leaves it empty
  if (!isYes(answer)) failCommand("aborted");
}

// For a command that discards the snapshot: tells the user when that loses
// content, and asks unless `force`.
void warnOfDiscard(const Volume& volume, bool force, const std::string& question) {
  // With no pending marker there is neither notice nor question, even without force. With one,
  // force drops the question but not the notice.
  if (!folderBehindSnapshot(volume)) return;
  writeToStandardError("rdm: " + discardNotice(volume) + "\n");
  if (!force) confirmOrAbort(question);
}

// The snapshot into the folder, for a volume about to lose its container.
// Ends the command, nothing deleted, when the copy fails or is stopped.
void bringFolderUpToDate(const CLIContext& context, const Volume& volume) {
  // The mount check ignores the path it is handed and answers for this volume. It captures context
  // and volume by reference, which is enough because the workflow does not outlive this call.
  const SaveToDiskWorkflow workflow{makeRCloneRunner(context.logger->minSeverity(), volume),
                                    {},
                                    [&](const std::string&) { return context.isMounted(volume); }};
  // The scope lives inside the try block, so a signal during the copy requests a stop through the
  // token passed to mirrorToFolder, and by the time the handler runs signals have their usual
  // effect again.
  try {
    CancellableScope scope;
    workflow.mirrorToFolder(volume, Interrupts::stopToken());
  } catch (const std::exception& error) {
    // Asked before the error is reported, because a stopped copy can surface as an ordinary
    // exception. After SIGINT the command thus ends with "interrupted" and 130, not with a copy
    // failure.
    if (const int status = Interrupts::exitStatus(); status != 0)
      failCommand("interrupted", status);
    failCommand("cannot bring the folder at " + volume.mountPath() +
                    " up to date from the snapshot: " + error.what() +
                    "; nothing was deleted, and the next mount restores the newest content",
                ownExitStatus(error).value_or(kExitFailure));
  }
}

}  // namespace

bool isYes(const std::string& answer) {
  std::string lower = answer;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII input. "YES" becomes "yes" and is accepted; "yes " with a
  // trailing space and an empty answer are not.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "y" || lower == "yes";
}

// Checks, then asks, then unregisters, then removes the folder. Everything before unregister may
// end the command with the volume's registration, snapshot and folder still in place.
void DeleteCommand::run() const {
  CLIContext context(debug);
  followMovedVolumes(context);
  context.requireWritableRegistry();
  // Locked before asking, so that what the question says stays true.
  const LockedVolume locked = lockVolume(context, requireRegisteredVolume(context, ref), "delete");
  // Refers into locked, which lives until run returns, so the volume stays locked through the
  // removal of its folder.
  const Volume& volume = locked.volume;
  context.requireNoOtherMount(volume, "nothing was deleted");
  const std::string question = "Permanently delete " + volume.displayName() +
                               " and its folder at " + volume.mountPath() + "? [y/N] ";
  // Both branches use the same question, so without force the user is asked exactly once; a
  // pending snapshot merely puts the notice in front of it. With force, nothing is asked in either
  // branch.
  if (folderBehindSnapshot(volume)) {
    warnOfDiscard(volume, force, question);
  } else if (!force) {
    confirmOrAbort(question);
  }
  unregister(context, volume);
  // Not by its path alone: whoever may rename a folder above it (another
  // user, for root's volume over a folder of theirs) could make the path
  // lead elsewhere, through a link, while it goes.
  try {
    // Needs the unmount done by unregister: while mounted, this path would lead to the RAM disk's
    // content and not to the folder beneath. The entry and snapshot are already gone here, so a
    // failure leaves just the folder, or what remains of it.
    removeTree(volume.mountPath());
  } catch (const SystemError& e) {
    failCommand("failed to remove folder: " + e.description());
  }
  printResult("deleted " + volume.displayName() + " (" + volume.mountPath() + ")");
}

void DeleteKeepFolderCommand::run() const {
  // Held in a named local so that it lives until run returns, and thus through the copy.
  const auto progress = terminalProgress(quiet);
  CLIContext context(debug);
  followMovedVolumes(context);
  context.requireWritableRegistry();
  const LockedVolume locked =
      lockVolume(context, requireRegisteredVolume(context, ref), "delete-keep-folder");
  const Volume& volume = locked.volume;
  // Only this branch writes to the folder. When the folder is not behind, unregister does the
  // unmounting and the folder's content is left alone.
  if (folderBehindSnapshot(volume)) {
    // The folder is written: not through another mount at its path.
    context.requireNoOtherMount(volume, "nothing was deleted");
    makeRCloneRunner(context.logger->minSeverity(), volume);  // status 7 before anything changes
    // The copy must reach the folder on disk, which a mounted RAM disk would hide. Unregister
    // checks the mount state again later and so copes with a volume already unmounted here.
    if (context.isMounted(volume)) {
      context.service->unmount(volume);
    }
    // Has to precede unregister, which discards the snapshot being copied. A failure ends the
    // command here with the volume still registered.
    bringFolderUpToDate(context, volume);
  }
  unregister(context, volume);
  printResult("deleted " + volume.displayName() + " (folder kept at " + volume.mountPath() + ")");
}

void TrashCommand::run() const {
  CLIContext context(debug);
  followMovedVolumes(context);
  context.requireWritableRegistry();
  const LockedVolume locked = lockVolume(context, requireRegisteredVolume(context, ref), "trash");
  const Volume& volume = locked.volume;
  context.requireNoOtherMount(volume, "nothing was deleted");
  // Unlike delete, this asks only when the snapshot holds content the folder lacks; otherwise the
  // folder goes to the Trash without a question.
  warnOfDiscard(volume, force,
                "Move " + volume.displayName() + "'s folder at " + volume.mountPath() +
                    " to the Trash anyway? [y/N] ");
  unregister(context, volume);
  // Checked after the unmount, so that it sees the folder itself and not a mount at the same path.
  // An absent folder counts as success, since the volume is already unregistered.
  if (!existsAt(volume.mountPath())) {
    printResult("trashed " + volume.displayName() + " (folder already absent)");
    return;
  }
  try {
    moveToTrash(volume.mountPath());
  } catch (const TrashError& error) {
    failCommand("failed to trash folder: " + error.description());
  }
  printResult("trashed " + volume.displayName() + " (" + volume.mountPath() + ")");
}

const CommandDefinition kTrashDefinition{
    "trash", "Unmount, remove from registry, then move folder to Trash.",
    "Unmounts the volume (without saving), removes its entry from\n"
    "registry.json, deletes its snapshot and state under\n"
    "$XDG_DATA_HOME/Kelvane/sync/ (~/.local/share/Kelvane/sync/ by\n"
    "default), and finally moves the on-disk folder to your Trash (the\n"
    "freedesktop.org Trash that file managers show).\n"
    "\n"
    "What the RAM disk holds is discarded; use `unmount` first (with\n"
    "save-to-disk enabled on the volume) to keep it. When the snapshot\n"
    "holds content that never reached the folder, trash says so and asks\n"
    "before going on, unless --force is given.",
    [](CLI::App& app) -> std::function<void()> {
      // Shared ownership keeps the struct alive after this lambda returns: the parser writes into
      // its fields through references, and the returned callback reads them later. Capturing by
      // value also keeps the callback copyable, as std::function requires.
      auto command = std::make_shared<TrashCommand>();
      addVolumeArguments(app, command->ref, command->debug);
      app.add_flag("--force", command->force,
                   "Do not ask before discarding content that never reached the folder.");
      return [command] { command->run(); };
    }};

const CommandDefinition kDeleteDefinition{
    "delete", "Unmount, unregister, and permanently delete the on-disk folder.",
    "Asks first (unless --force is given), then unmounts the volume\n"
    "(without saving), removes its entry from registry.json, deletes its\n"
    "snapshot and state under $XDG_DATA_HOME/Kelvane/sync/\n"
    "(~/.local/share/Kelvane/sync/ by default), and finally removes the\n"
    "on-disk folder with everything in it, following no link out of it.\n"
    "No Trash, no recovery.\n"
    "\n"
    "For a recoverable delete, use `trash`. To keep the folder, use\n"
    "`delete-keep-folder`.",
    [](CLI::App& app) -> std::function<void()> {
      auto command = std::make_shared<DeleteCommand>();
      addVolumeArguments(app, command->ref, command->debug);
      // Skips the question only; the notice about content that never reached the folder is still
      // written.
      app.add_flag("--force", command->force, "Skip confirmation prompt.");
      return [command] { command->run(); };
    }};

const CommandDefinition kDeleteKeepFolderDefinition{
    "delete-keep-folder", "Unmount and unregister, leaving the on-disk folder untouched.",
    "Unmounts the volume (without saving), removes its entry from\n"
    "registry.json, and deletes its snapshot and state under\n"
    "$XDG_DATA_HOME/Kelvane/sync/ (~/.local/share/Kelvane/sync/ by\n"
    "default). The on-disk folder is kept. When the snapshot holds\n"
    "content that never reached the folder (a periodic sync's, or an\n"
    "unmount's whose last copy failed), rclone copies it into the folder\n"
    "first, and nothing is deleted when that fails.\n"
    "\n"
    "What the RAM disk holds now is discarded; use `unmount` first if the\n"
    "volume has save-to-disk enabled and you want to keep it.",
    [](CLI::App& app) -> std::function<void()> {
      auto command = std::make_shared<DeleteKeepFolderCommand>();
      addVolumeArguments(app, command->ref, command->debug);
      // There is no --force here because run has no question to skip: pending content is copied,
      // not discarded.
      app.add_flag("--quiet", command->quiet,
                   "No progress line while copying, also on a terminal.");
      return [command] { command->run(); };
    }};

}  // namespace kelvane::cli
