// KelvaneHelper: the root daemon that does for kelvane what needs root:
// mounting and unmounting tmpfs volumes, writing disk-image snapshots,
// mounting disk-image volumes over folders, and the Full Disk Access probe.
//
//   KelvaneHelper                  systemd's socket, else the default path
//   KelvaneHelper --socket PATH    listen on PATH (refused while another
//                                  helper answers there; removed at the end)
//   KelvaneHelper --ping [--socket PATH]
//                                  exit 0 when a helper answers there (any user)
//   KelvaneHelper --help | --version
//   --run-directory PATH           where the mount record and attach points go
//                                  (default /run/kelvane)
//   --config PATH                  the configuration file (default
//                                  /etc/kelvane/helper.conf)
//   --test-pause-after-pin MS      tests only: pause after pinning a mount point
//   --test-crash-at STEP           tests only: SIGKILL itself at STEP (mounted, resized)
//   --test-tool-time-limit MS      tests only: the time limit of every call's tools
//   --test-stop-grace MS           tests only: how long a stop waits for a lease
//   --test-stop-deadline MS        tests only: how long a stop waits for calls
//   --test-subuid-file PATH        tests only: the subordinate uid ranges, for /etc/subuid
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "helper/helper_log.h"
#include "helper/helper_server.h"
#include "helper/uid_accounts.h"
#include "platform/mount_system.h"
#include "platform/service_manager.h"
#include "platform/stop_event.h"
#include "platform/system_error.h"
#include "platform/this_process.h"
#include "platform/unix_socket.h"
#include "protocol/helper_exchange.h"
#include "protocol/helper_identity.h"
#include "protocol/helper_protocol.h"

namespace {

// The options a user may give; those for tests are left out.
constexpr const char* kUsage =
    "usage: KelvaneHelper [--socket PATH] [--run-directory PATH] [--config PATH]\n"
    "       KelvaneHelper --ping [--socket PATH]\n"
    "       KelvaneHelper --help | --version\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 64;
}

int help() {
  std::fputs(
      "KelvaneHelper: the root daemon that mounts and unmounts kelvane's RAM disks.\n"
      "systemd starts it on the first call to its socket; see KelvaneHelper(8).\n\n",
      stdout);
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "  --socket PATH         listen on PATH instead of systemd's socket\n"
      "                        (/run/dev.kelvane.Kelvane.helper.sock without systemd)\n"
      "  --run-directory PATH  where the record of its mounts goes (/run/kelvane)\n"
      "  --config PATH         its configuration (/etc/kelvane/helper.conf)\n"
      "  --ping                exit 0 when a helper answers on the socket\n"
      "  --help, --version     this text, or the version\n",
      stdout);
  return 0;
}

int ping(const std::string& socketPath) {
  try {
    kelvane::protocol::exchange(socketPath,
                                kelvane::protocol::encodeCall(kelvane::protocol::PingCall{}), 5.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "KelvaneHelper at %s: %s\n", socketPath.c_str(), e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvane;
  using namespace kelvane::helper;

  std::string socketPath;
  bool pingOnly = false;
  RAMDiskHelperService::Options options;
  ServerLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      return help();
    } else if (arg == "--version") {
      std::printf("KelvaneHelper %s\n", KELVANE_VERSION);
      return 0;
    } else if (arg == "--ping") {
      pingOnly = true;
    } else if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--run-directory" && i + 1 < argc) {
      options.runDirectory = argv[++i];
    } else if (arg == "--config" && i + 1 < argc) {
      options.configFile = argv[++i];
    } else if (arg == "--test-pause-after-pin" && i + 1 < argc) {
      options.pauseAfterPin = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--test-crash-at" && i + 1 < argc) {
      options.crashAt = argv[++i];
    } else if (arg == "--test-subuid-file" && i + 1 < argc) {
      useSubordinateUidFile(argv[++i]);
    } else if (arg == "--test-stop-grace" && i + 1 < argc) {
      limits.leaseGraceOnStop = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--test-stop-deadline" && i + 1 < argc) {
      limits.stopDeadline = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--test-tool-time-limit" && i + 1 < argc) {
      const std::chrono::milliseconds limit(std::strtol(argv[++i], nullptr, 10));
      options.toolLimits = {limit, limit};
    } else {
      std::fprintf(stderr, "KelvaneHelper: unknown option or missing value: %s\n", arg.c_str());
      return usage();
    }
  }

  if (pingOnly) return ping(socketPath.empty() ? HelperIdentity::defaultSocketPath() : socketPath);

  logInfo("KelvaneHelper starting up");
  if (thisprocess::effectiveUserId() != 0) {
    logError("KelvaneHelper must run as root");
    return 1;
  }
  thisprocess::ignoreBrokenPipes();
  // A stop (systemctl stop, an upgrade, Ctrl-C) lets the calls under way
  // finish; before any thread starts, so that none takes the signals.
  static const StopEvent* stop = new StopEvent;
  thisprocess::handleInterruptsOnAThread([](int) { stop->raise(); });
  thisprocess::setCreationMask(022);
  try {
    dropSupplementaryGroups();
    int listenFd = socketPath.empty() ? unixsocket::fromSystemd() : -1;
    // The socket file this helper made, removed again when it ends.
    std::optional<unixsocket::SocketFile> made;
    if (listenFd < 0) {
      if (socketPath.empty()) socketPath = HelperIdentity::defaultSocketPath();
      try {
        listenFd = unixsocket::listenAt(socketPath).release();
      } catch (const SystemError& e) {
        if (e.code() != EADDRINUSE) throw;
        logError("another KelvaneHelper answers on " + socketPath + "; this one does not start");
        return 1;
      }
      made = unixsocket::socketFileAt(socketPath);
    }
    const auto removeSocket = [&] {
      if (made) unixsocket::removeSocketFile(socketPath, *made);
    };
    logInfo("listening for calls on " +
            (socketPath.empty() ? std::string("the socket systemd passed") : socketPath));
    for (const auto& [name, fd] : servicemanager::passedDescriptors()) {
      if (name == RAMDiskHelperService::kReleasedWatchName) options.keptReleasedWatch = fd;
    }
    RAMDiskHelperService service(options);
    // Kept by systemd for the next helper, so that a restart forgets no
    // unmounted RAM disk that still holds memory.
    try {
      servicemanager::storeDescriptor(service.releasedWatchDescriptor(),
                                      RAMDiskHelperService::kReleasedWatchName);
    } catch (const SystemError& e) {
      logError("cannot hand the watch on unmounted RAM disks to systemd: " + e.description());
    }
    if (!serveConnections(listenFd, service, limits, *stop)) {
      // Threads of calls that never ended still use `service`.
      removeSocket();
      std::fflush(nullptr);
      std::_Exit(0);
    }
    removeSocket();
    return 0;
  } catch (const SystemError& e) {
    logError("cannot start: " + e.operation() + " " + e.path() + ": " + e.description());
    return 1;
  }
}
