// Which processes hold files open on a volume, from lsof's field output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace kelvane {

struct VolumeProcess {
  std::int32_t pid = 0;
  std::string command;                          // "" when lsof named none
  std::vector<std::string> openFiles;           // in report order
  std::vector<std::string> workingDirectories;  // current or thread working folders
  bool operator==(const VolumeProcess&) const = default;
};

class VolumeUsageInspector {
 public:
  VolumeUsageInspector(std::shared_ptr<ProcessRunner> runner, std::int32_t ownPID)
      : runner_(std::move(runner)), ownPID_(ownPID) {}

  // Runs lsof -w +c 0 -F pcfn -- MOUNTPATH (/usr/sbin/lsof, else Debian's
  // /usr/bin/lsof) and lists the processes in order of first appearance,
  // leaving out ownPID and the Spotlight indexers. Its exit status is
  // ignored (lsof fails when nothing is open). Throws SystemError only when
  // lsof cannot be started.
  std::vector<VolumeProcess> processesUsing(const std::string& mountPath) const;

  // The parser alone: lines of "p<pid>", "c<command>", "f<fd>", "n<name>".
  static std::vector<VolumeProcess> parse(const std::string& output, std::int32_t ownPID);

 private:
  std::shared_ptr<ProcessRunner> runner_;
  std::int32_t ownPID_;
};

}  // namespace kelvane
