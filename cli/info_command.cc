/*
 * Describes one volume, either as a table for people or as JSON for scripts. InfoCommand::run
 * gathers a volume, its state and, when mounted, its capacity, and hands the three to one of two
 * renderers that do no probing of their own. Table and JSON draw on the same values but differ in
 * how they treat missing ones: the table drops the row, while the JSON sometimes keeps the key
 * with null. infoJSON returns an object rather than text so that other commands can embed it in a
 * larger document.
 */
#include "cli/info_command.h"

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/cli_context.h"
#include "cli/moved_volumes.h"
#include "cli/render_table.h"
#include "cli/terminal.h"
#include "cli/volume_ref.h"
#include "platform/json_text.h"

namespace kelvane::cli {
namespace {

std::string yesNo(bool flag) { return flag ? "yes" : "no"; }

// These strings are part of the JSON that scripts read, so changing one breaks them. Any source
// other than periodic yields "unmountSave".
std::string sourceKey(LatestContentSource source) {
  return source == LatestContentSource::periodic ? "periodic" : "unmountSave";
}

}  // namespace

// Rows are appended in display order, so a new field appears where its push_back stands.
std::string renderInfoTable(const Volume& volume, const VolumeState& state,
                            const std::optional<VolumeCapacity>& capacity) {
  const VolumeOptions& o = volume.options();
  std::vector<std::vector<std::string>> rows = {
      {"url", volume.ramdiskURL()},
      {"name", volume.displayName()},
      {"mount-path", volume.mountPath()},
      {"size", volume.size().displayText()},
      {"backend", std::string(text(volume.backend()))},
      {"state", stateText(state)},
  };
  if (state.restoreIncomplete) rows.push_back({"restore", restoreHint(volume)});
  if (state.readOnly) rows.push_back({"read-only", readOnlyHint(volume)});
  // Without a capacity both rows are left out, rather than showing zeros that would read as a full
  // or empty disk.
  if (capacity) {
    rows.push_back({"usage", capacity->usageDescription() + " (" +
                                 std::to_string(capacity->usedPercent()) + "% used)"});
    rows.push_back({"free", formatBytes(capacity->freeBytes, capacity->totalBytes)});
  }
  rows.push_back({"mount-at-launch", yesNo(o.mountAtLaunch)});
  rows.push_back({"save-on-unmount", yesNo(o.saveToDiskOnUnmount)});
  rows.push_back({"checksum", yesNo(o.syncUseChecksum)});
  rows.push_back({"nobrowse", yesNo(o.nobrowse)});
  rows.push_back({"disable-fsevents", yesNo(o.disableFSEvents)});
  rows.push_back({"periodic-sync", yesNo(o.periodicSyncEnabled)});
  if (o.periodicSyncEnabled) {
    rows.push_back({"sync-interval", std::to_string(o.periodicSyncIntervalMinutes) + " min"});
  }
  // The save rows depend on save-on-unmount alone. With that option off they are missing even if
  // the state records an earlier save.
  if (o.saveToDiskOnUnmount) {
    // A save dated by a periodic sync shows the date followed by " (periodic sync)", any other
    // dated save ends in " (unmount)", and a state without a date shows "never".
    rows.push_back({"last-save", state.lastSaveDate
                                     ? formatInternetDate(*state.lastSaveDate) +
                                           (state.lastSaveSource == LatestContentSource::periodic
                                                ? " (periodic sync)"
                                                : " (unmount)")
                                     : "never"});
    rows.push_back(
        {"save-pending", state.savePending ? "yes (the folder is behind the snapshot)" : "no"});
    // One row per file, all under the same "kept-changing" label, so the FIELD column may repeat.
    for (const BusyFile& busy : state.busyFiles) {
      rows.push_back({"kept-changing", busy.path + " (" + keptText(busy.kept) + ")"});
    }
  }
  return renderTable({"FIELD", "VALUE"}, rows);
}

nlohmann::json infoJSON(const Volume& volume, const VolumeState& state,
                        const std::optional<VolumeCapacity>& capacity) {
  const VolumeOptions& o = volume.options();
  // Nested lists whose elements are all pairs starting with a string become JSON objects here. An
  // element of another shape would turn the enclosing object into an array.
  nlohmann::json j = {
      {"backend", std::string(text(volume.backend()))},
      {"url", volume.ramdiskURL()},
      {"name", volume.displayName()},
      {"mountPath", volume.mountPath()},
      {"size", volume.size().displayText()},
      {"mounted", state.mounted},
      {"restoreIncomplete", state.restoreIncomplete},
      {"readOnly", state.readOnly},
      // The folder is behind the snapshot whenever the marker says so,
      // mounted or not, as savePending says.
      {"folderBehindSnapshot", state.folderBehind || state.savePending},
      {"options",
       {
           {"mountAtLaunch", o.mountAtLaunch},
           {"saveToDiskOnUnmount", o.saveToDiskOnUnmount},
           {"nobrowse", o.nobrowse},
           {"disableFSEvents", o.disableFSEvents},
           {"periodicSyncEnabled", o.periodicSyncEnabled},
           {"periodicSyncIntervalMinutes", o.periodicSyncIntervalMinutes},
           {"syncUseChecksum", o.syncUseChecksum},
       }},
  };
  // A GB size too large for 64-bit megabytes cannot be stored by this
  // program, but another client could write one; it reads as null.
  if (auto mb = volume.size().sizeInMB()) {
    j["sizeInMB"] = *mb;
  } else {
    j["sizeInMB"] = nullptr;
  }
  // With save-on-unmount off, "savePending" and "lastSave" are absent, not null or false.
  // "folderBehindSnapshot" above still reflects the marker in that case.
  if (o.saveToDiskOnUnmount) {
    j["savePending"] = state.savePending;
    // Set to null first, so that a volume that was never saved still has the key: scripts can tell
    // "never saved" (null) from "saving is off" (no key).
    j["lastSave"] = nullptr;
    if (state.lastSaveDate) {
      // Reads lastSaveSource on the strength of lastSaveDate, so whatever fills the state must set
      // the two together.
      j["lastSave"] = {{"date", formatInternetDate(*state.lastSaveDate)},
                       {"source", sourceKey(*state.lastSaveSource)}};
      // Sits inside "lastSave" and appears only when there are such files; an empty list gives no
      // key. The table lists them without requiring a save date.
      if (!state.busyFiles.empty()) {
        nlohmann::json busy = nlohmann::json::array();
        for (const BusyFile& b : state.busyFiles) {
          busy.push_back({{"path", b.path}, {"kept", keptText(b.kept)}});
        }
        j["lastSave"]["keptChanging"] = busy;
      }
    }
  }
  if (capacity) {
    j["capacity"] = {
        {"totalBytes", capacity->totalBytes},
        {"freeBytes", capacity->freeBytes},
        {"usedBytes", capacity->usedBytes()},
        {"percentUsed", capacity->usedPercent()},
    };
  }
  return j;
}

std::string renderInfoJSON(const Volume& volume, const VolumeState& state,
                           const std::optional<VolumeCapacity>& capacity) {
  return toJSONText(infoJSON(volume, state, capacity));
}

// The state is taken once and reused, so the mounted flag, the capacity and the log line agree
// with one another.
void InfoCommand::run() const {
  CLIContext context(debug);
  followMovedVolumes(context);
  const Volume volume = requireRegisteredVolume(context, ref);
  const VolumeState state = volumeStateOf(volume, context.isMounted(volume));
  std::optional<VolumeCapacity> capacity;
  // Asked only when mounted: at an unmounted path the figures would be those of the filesystem
  // that holds the folder, not of the RAM disk.
  if (state.mounted) capacity = FilesystemCapacityProbe::capacity(volume.mountPath());
  context.logger->debug("info for " + volume.mountPath() + ": " + stateText(state));
  printResult(json ? renderInfoJSON(volume, state, capacity)
                   : renderInfoTable(volume, state, capacity));
}

const CommandDefinition kInfoDefinition{
    "info", "Show detailed information about a single RAM disk.",
    "Resolves REF (a mount path or ramdisk://name) against registry.json\n"
    "and prints its configuration, options, mount state, and \u2014 when the\n"
    "volume is currently mounted \u2014 live capacity usage.\n"
    "\n"
    "Pass --json for machine-readable output suitable for scripting.",
    [](CLI::App& app) -> std::function<void()> {
      // Shared because the parser fills the fields after this lambda has returned, and the
      // callback reads them after that.
      auto command = std::make_shared<InfoCommand>();
      addVolumeArguments(app, command->ref, command->debug);
      app.add_flag("--json", command->json,
                   "Emit a JSON object instead of the human-readable table.");
      return [command] { command->run(); };
    }};

}  // namespace kelvane::cli
