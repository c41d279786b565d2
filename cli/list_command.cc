/*
 * Lists registered volumes as a table or a JSON array, then adds warnings about them on standard
 * error. The renderers receive the volumes and take state and capacity through callbacks, so they
 * do not depend on the CLI context. ListCommand::run supplies those callbacks, prints the result
 * first, and reports an unreadable registry last, through the exit status.
 */
#include "cli/list_command.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>

#include "cli/cli_context.h"
#include "cli/command_locks.h"
#include "cli/info_command.h"
#include "cli/mount_records.h"
#include "cli/moved_volumes.h"
#include "cli/render_table.h"
#include "cli/terminal.h"
#include "platform/json_text.h"

namespace kelvane::cli {

std::string renderVolumeList(const std::vector<Volume>& volumes, bool all,
                             const VolumeStateProbe& stateOf) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& volume : volumes) {
    const VolumeState state = stateOf(volume);
    // The state is probed before filtering, since being mounted is what decides whether a volume
    // is shown.
    if (!all && !state.mounted) continue;
    rows.push_back(
        {volume.ramdiskURL(), volume.size().displayText(), stateText(state), volume.mountPath()});
  }
  return renderTable({"URL", "SIZE", "STATE", "MOUNT PATH"}, rows);
}

std::string renderVolumeListJSON(
    const std::vector<Volume>& volumes, bool all, const VolumeStateProbe& stateOf,
    const std::function<std::optional<VolumeCapacity>(const Volume&)>& capacityOf) {
  // Created as an array explicitly: a default JSON value is null, and with no volume to show
  // scripts would get null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& volume : volumes) {
    const VolumeState state = stateOf(volume);
    if (!all && !state.mounted) continue;
    // capacityOf is called only for mounted volumes. With all set, an unmounted one is still
    // listed, but its object has no "capacity" key.
    list.push_back(infoJSON(volume, state, state.mounted ? capacityOf(volume) : std::nullopt));
  }
  return toJSONText(list);
}

void ListCommand::run() const {
  CLIContext context(debug);
  followMovedVolumes(context);
  context.logger->info(std::string("listing ") + (all ? "all" : "mounted") + " volumes of " +
                       std::to_string(context.volumes.size()) + " registered");
  // Probes afresh on each call and keeps no result, so the hints further down may reflect a later
  // moment than the printed list.
  const auto stateOf = [&](const Volume& v) { return volumeStateOf(v, context.isMounted(v)); };
  if (json) {
    printResult(renderVolumeListJSON(context.volumes, all, stateOf, [](const Volume& v) {
      return FilesystemCapacityProbe::capacity(v.mountPath());
    }));
  } else {
    printResult(renderVolumeList(context.volumes, all, stateOf));
  }
  for (const Volume& volume : context.volumes) {
    // Told here only when no other kelvane is at work on the volume: a
    // mount under way tells it itself.
    if (!lostWithEarlierBoot(volume)) continue;
    // The lock is held while the report is made and released at the end of the statement. A volume
    // whose lock cannot be had is passed over.
    if (const auto lock = tryLockVolume(context, volume, "list")) reportUncleanEnd(volume);
  }
  // Covers every registered volume, including unmounted ones that the list left out without --all.
  // The hints go to standard error, so they do not mix with the JSON.
  for (const Volume& volume : context.volumes) {
    const VolumeState state = stateOf(volume);
    if (state.restoreIncomplete) writeToStandardError("rdm: " + restoreHint(volume) + "\n");
    if (state.readOnly) writeToStandardError("rdm: " + readOnlyHint(volume) + "\n");
  }
  // Its error lines are out already: a script must not take the empty
  // list for the truth.
  if (context.registryUnreadable) throw ExitStatus{kExitFailure};
}

const CommandDefinition kListDefinition{
    "list", "List RAM disk volumes.",
    "Without --all, only volumes currently mounted as tmpfs are shown.\n"
    "Pass --all to include every entry in registry.json.\n"
    "\n"
    "--json writes a JSON array of what `info --json` says of each volume\n"
    "shown, for scripts. When the registry cannot be read, the status is 1.",
    [](CLI::App& app) -> std::function<void()> {
      auto command = std::make_shared<ListCommand>();
      app.add_flag("--all", command->all, "Include unmounted registry entries.");
      app.add_flag("--json", command->json, "Emit a JSON array instead of the table.");
      addGlobalOptions(app, command->debug);
      return [command] { command->run(); };
    }};

}  // namespace kelvane::cli
