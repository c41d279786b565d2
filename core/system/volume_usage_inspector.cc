/*
 * Asks lsof which processes use a volume and folds its one-field-per-line output into one record
 * per process. The parser carries state from line to line: "p" selects a process and "f" a
 * descriptor, and later "c" and "n" lines apply to that selection. Line order therefore matters.
 */
#include "core/system/volume_usage_inspector.h"

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "platform/system_error.h"

namespace kelvane {
namespace {

// An optional sign, then digits only, within 32 bits.
std::optional<std::int32_t> parsePid(std::string_view text) {
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer rejects trailing text such as "12x".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const std::set<std::string>& excludedCommands() {
  static const std::set<std::string> names{"mds", "mds_stores", "mdworker", "mdworker_shared"};
  return names;
}

}  // namespace

std::vector<VolumeProcess> VolumeUsageInspector::parse(const std::string& output,
                                                       std::int32_t ownPID) {
  std::vector<std::int32_t> order;
  std::map<std::int32_t, VolumeProcess> byPid;
  std::optional<std::int32_t> pid;
  std::optional<std::string> descriptor;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line = std::string_view(output).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const std::string value(line.substr(1));
    switch (line.front()) {
      case 'p':
        // An unreadable pid clears the selection, so the lines after it are skipped and not
        // credited to the previous process.
        pid = parsePid(value);
        descriptor.reset();
        // A pid that appears again keeps its first place in the order and adds to the same record.
        if (pid && !byPid.count(*pid)) {
          order.push_back(*pid);
          byPid[*pid].pid = *pid;
        }
        break;
      case 'c':
        if (pid) byPid[*pid].command = value;
        break;
      case 'f':
        descriptor = value;
        break;
      case 'n':
        if (pid) {
          // "p12", "fcwd", "n/V" puts "/V" in the working folders of 12; a name with no descriptor
          // before it counts as an open file.
          auto& p = byPid[*pid];
          (descriptor == "cwd" || descriptor == "twd" ? p.workingDirectories : p.openFiles)
              .push_back(value);
        }
        break;
      default:
        break;
    }
  }
  std::vector<VolumeProcess> result;
  for (std::int32_t p : order) {
    // Filtering waits until the end because the command arrives on a line after the pid.
    if (p == ownPID || excludedCommands().count(byPid[p].command)) continue;
    result.push_back(byPid[p]);
  }
  return result;
}

std::vector<VolumeProcess> VolumeUsageInspector::processesUsing(
    const std::string& mountPath) const {
  // "+c 0" lifts lsof's shortening of command names, which excludedCommands needs as it compares
  // whole names; "--" keeps the path from being read as an option.
  const std::vector<std::string> arguments = {"-w", "+c", "0", "-F", "pcfn", "--", mountPath};
  ProcessResult result;
  try {
    result = runner_->run("/usr/sbin/lsof", arguments);
  } catch (const SystemError& e) {
    // Only a missing program leads to the second location; another start error goes to the caller.
    if (e.code() != ENOENT) throw;
    result = runner_->run("/usr/bin/lsof", arguments);  // where Debian puts it
  }
  return parse(result.stdout, ownPID_);
}

}  // namespace kelvane
