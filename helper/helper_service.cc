#include "helper/helper_service.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/system/errors.h"
#include "core/system/mount_point_probe.h"
#include "helper/caller_paths.h"
#include "helper/helper_log.h"
#include "platform/mount_system.h"
#include "platform/system_error.h"
#include "protocol/reserved_path_check.h"

namespace kelvane::helper {
namespace {

using protocol::CodeReply;
using protocol::MountReply;

constexpr std::int64_t kFailure = 1;
constexpr std::int64_t kFullDiskAccessRequired = 2;
constexpr std::int64_t kReservedLocation = 3;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

MountReply refuseMount(const std::string& message) {
  logError("mount refused: " + message);
  return MountReply{std::nullopt, kFailure, message};
}

CodeReply refuseUnmount(const std::string& message) {
  logError("unmount refused: " + message);
  return CodeReply{kFailure, message};
}

std::string reservedMessage(const std::string& path) {
  return "Cannot mount RAM disk at " + path + ". " +
         "This location is reserved by macOS for app sandboxes and cannot be used as a mount "
         "point.";
}

}  // namespace

std::vector<std::string> mountTmpfsArguments(std::int64_t sizeInMB, bool nobrowse,
                                             const std::string& mountPath) {
  std::vector<std::string> arguments = {"-s", std::to_string(sizeInMB) + "m"};
  if (nobrowse) {
    arguments.push_back("-o");
    arguments.push_back("nobrowse");
  }
  arguments.push_back(mountPath);
  return arguments;
}

MountReply RAMDiskHelperService::mount(const protocol::MountRequest& request,
                                       const PeerCredentials& peer) const {
  const std::string& path = request.mountPath;
  logInfo("mount called: path=" + path + " size=" + std::to_string(request.sizeInMB) +
          "m nobrowse=" + (request.nobrowse ? "1" : "0") + " uid=" + std::to_string(peer.uid));

  if (ReservedPathCheck::isReserved(path)) {
    logError("mount rejected: " + path + " is inside a macOS-reserved directory tree");
    return MountReply{std::nullopt, kReservedLocation, reservedMessage(path)};
  }
  if (!isPlainAbsolute(path)) {
    return refuseMount("Cannot mount RAM disk at " + path +
                       ": the path must be absolute, without \".\" or \"..\" components.");
  }
  if (request.sizeInMB < 1) {
    return refuseMount("Cannot mount RAM disk at " + path + ": the size must be at least 1 MB.");
  }

  PinnedDirectory pinned;
  try {
    pinned = pinAs(peer, path, /*createMissing=*/true);
  } catch (const SystemError& e) {
    if (e.code() == ELOOP) {
      return refuseMount("Cannot mount RAM disk at " + path +
                         ": the path contains a symbolic link.");
    }
    if (e.code() == ENOTDIR) {
      return refuseMount("Cannot mount RAM disk at " + path + ": the path is not a directory.");
    }
    if (e.operation() == "mkdir" && (e.code() == EACCES || e.code() == EPERM)) {
      return refuseMount("Cannot create directory at " + e.path() + ": " + e.description() + ".");
    }
    if (e.operation() == "mkdir") {
      return MountReply{std::nullopt, kFailure,
                        "Failed to create mount point directory " + path + ": " + e.description()};
    }
    return refuseMount("Cannot mount RAM disk at " + path + ": " + e.description() + ".");
  }
  for (const auto& folder : pinned.created) logInfo("createDirectory: created " + folder);

  DirectoryFacts facts;
  try {
    facts = directoryFacts(pinned.fd.get(), path);
  } catch (const SystemError& e) {
    return refuseMount("Cannot mount RAM disk at " + path + ": " + e.description() + ".");
  }
  if (peer.uid != 0 && facts.owner != peer.uid) {
    return refuseMount("Cannot mount RAM disk at " + path +
                       ": the folder belongs to another user.");
  }
  if (options_.pauseAfterPin.count() > 0) std::this_thread::sleep_for(options_.pauseAfterPin);

  std::string arguments;
  for (const auto& a : mountTmpfsArguments(request.sizeInMB, request.nobrowse, path)) {
    arguments += " " + a;
  }
  logInfo("mount_tmpfs" + arguments);
  try {
    mountTmpfs(pinned.fd.get(), request.sizeInMB, peer.uid, peer.gid, path);
  } catch (const SystemError& e) {
    const int status = e.code();
    const std::string detail = lowercase(e.description());
    const bool permissionDenied = ((status == 13 || status == 1) &&
                                   (detail.find("operation not permitted") != std::string::npos ||
                                    detail.find("permission denied") != std::string::npos)) ||
                                  (status == 1 && detail.find("mount") != std::string::npos);
    if (permissionDenied && ReservedPathCheck::isReserved(path)) {
      logError("mount_tmpfs EPERM at reserved path " + path);
      return MountReply{std::nullopt, kReservedLocation, reservedMessage(path)};
    }
    if (permissionDenied) {
      logError("mount_tmpfs EPERM at " + path + " -- TCC-protected path, FDA required");
      return MountReply{std::nullopt, kFullDiskAccessRequired,
                        "Cannot mount RAM disk at " + path + ". Full Disk Access is required."};
    }
    return MountReply{
        std::nullopt, kFailure,
        "mount_tmpfs failed (exit " + std::to_string(status) + "): " + e.description()};
  }
  return MountReply{path, 0, std::nullopt};
}

CodeReply RAMDiskHelperService::unmount(const std::string& path,
                                        const PeerCredentials& peer) const {
  logInfo("unmount called: path=" + path + " uid=" + std::to_string(peer.uid));
  if (!isPlainAbsolute(path)) {
    return refuseUnmount("Cannot unmount " + path +
                         ": the path must be absolute, without \".\" or \"..\" components.");
  }
  PinnedDirectory pinned;
  try {
    pinned = pinAs(peer, path, /*createMissing=*/false);
  } catch (const SystemError& e) {
    if (e.code() == ENOENT) {
      logError("unmount: " + path + " was not mounted, ignoring");
      return CodeReply{0, std::nullopt};
    }
    if (e.code() == ELOOP) {
      return refuseUnmount("Cannot unmount " + path + ": the path contains a symbolic link.");
    }
    return CodeReply{kFailure, "umount failed for " + path + " (exit " + std::to_string(e.code()) +
                                   "): " + e.description()};
  }
  DirectoryFacts facts;
  try {
    facts = directoryFacts(pinned.fd.get(), path);
  } catch (const SystemError& e) {
    return CodeReply{kFailure, "umount failed for " + path + " (exit " + std::to_string(e.code()) +
                                   "): " + e.description()};
  }
  if (!facts.isMountRoot) {
    logError("unmount: " + path + " was not mounted, ignoring");
    return CodeReply{0, std::nullopt};
  }
  if (!facts.isTmpfs) return refuseUnmount("Cannot unmount " + path + ": it is not a tmpfs mount.");
  if (peer.uid != 0 && facts.owner != peer.uid) {
    return refuseUnmount("Cannot unmount " + path + ": the RAM disk belongs to another user.");
  }
  try {
    detachMount(pinned.fd.get(), path);
  } catch (const SystemError& e) {
    return CodeReply{kFailure, "umount failed for " + path + " (exit " + std::to_string(e.code()) +
                                   "): " + e.description()};
  }
  pinned.fd.reset();
  if (MountPointProbe::isMountPoint(path)) {
    logError("unmount: umount exited 0 but " + path + " is still a mount point");
    return CodeReply{kFailure,
                     "umount exited 0 for " + path + ", but it is still a live mount point"};
  }
  return CodeReply{0, std::nullopt};
}

nlohmann::json RAMDiskHelperService::handle(const protocol::HelperCall& call,
                                            const PeerCredentials& peer) const {
  using namespace protocol;
  return std::visit(
      Overloaded{
          [&](const MountCall& c) { return encodeReply(mount(c.request, peer)); },
          [&](const UnmountCall& c) { return encodeReply(unmount(c.mountPath, peer)); },
          [&](const PingCall&) { return encodeReply(PingReply{}); },
          [&](const ProbeFullDiskAccessCall&) {
            return encodeReply(probeFullDiskAccess(options_.fullDiskAccessSentinels));
          },
          [&](const SaveSnapshotCall& c) { return encodeReply(diskImages_.saveSnapshot(c, peer)); },
          [&](const SavePeriodicSnapshotCall& c) {
            return encodeReply(diskImages_.savePeriodicSnapshot(c, peer));
          },
          [&](const MountDiskImageCall& c) {
            return encodeReply(diskImages_.mountDiskImage(c, peer));
          },
      },
      call);
}

}  // namespace kelvane::helper
