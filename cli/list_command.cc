#include "cli/list_command.h"

#include "cli/cli_context.h"
#include "cli/render_table.h"
#include "cli/terminal.h"

namespace kelvane::cli {

std::string renderVolumeList(const std::vector<Volume>& volumes, bool all,
                             const MountPointTest& isMountPoint) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& volume : volumes) {
    const bool mounted = isMountPoint(volume.mountPath());
    if (!all && !mounted) continue;
    rows.push_back({volume.ramdiskURL(), volume.size().displayText(),
                    mounted ? "mounted" : "unmounted", volume.mountPath()});
  }
  return renderTable({"URL", "SIZE", "STATE", "MOUNT PATH"}, rows);
}

void ListCommand::run() const {
  CLIContext context(debug);
  context.logger->info(std::string("listing ") + (all ? "all" : "mounted") + " volumes of " +
                       std::to_string(context.volumes.size()) + " registered");
  printResult(renderVolumeList(context.volumes, all, MountPointProbe::isMountPoint));
}

}  // namespace kelvane::cli
