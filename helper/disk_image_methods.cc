#include "helper/disk_image_methods.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "helper/caller_paths.h"
#include "helper/helper_log.h"
#include "platform/mount_system.h"
#include "platform/system_error.h"

namespace kelvane::helper {
namespace {

using protocol::CodeReply;

constexpr std::int64_t kFailure = 1;

// Ends a method with a code-1 reply; thrown by the checks below.
struct Refusal {
  std::string message;
};

const char* const kPlainPathRule =
    ": the path must be absolute, without \".\" or \"..\" components.";

PinnedDirectory pinSnapshotSource(const std::string& path, const PeerCredentials& peer) {
  const std::string what = "Cannot save a snapshot of " + path;
  if (!isPlainAbsolute(path)) throw Refusal{what + kPlainPathRule};
  try {
    PinnedDirectory pinned = pinAs(peer, path, /*createMissing=*/false);
    const DirectoryFacts facts = directoryFacts(pinned.fd.get(), path);
    if (!facts.isMountRoot) throw Refusal{what + ": it is not a mount point."};
    if (peer.uid != 0 && facts.owner != peer.uid) {
      throw Refusal{what + ": the volume belongs to another user."};
    }
    return pinned;
  } catch (const SystemError& e) {
    if (e.code() == ELOOP) throw Refusal{what + ": the path contains a symbolic link."};
    throw Refusal{what + ": " + e.description() + "."};
  }
}

// Checks where the image goes and makes its folder when missing.
void prepareImageFolder(const std::string& dmgPath, const PeerCredentials& peer,
                        const std::optional<std::filesystem::path>& supportFolder) {
  const std::string what = "Cannot write a snapshot image to " + dmgPath;
  if (!isPlainAbsolute(dmgPath) || dmgPath.ends_with('/')) throw Refusal{what + kPlainPathRule};
  if (!supportFolder) {
    throw Refusal{what + ": user " + std::to_string(peer.uid) + " has no home folder."};
  }
  std::string support = supportFolder->lexically_normal().string();
  while (support.size() > 1 && support.ends_with('/')) support.pop_back();
  if (!dmgPath.starts_with(support + "/")) {
    throw Refusal{what + ": snapshot images must be inside " + support + "."};
  }
  const std::string folder = dmgPath.substr(0, dmgPath.rfind('/'));
  const std::string name = dmgPath.substr(dmgPath.rfind('/') + 1);
  PinnedDirectory pinned;
  try {
    pinned = pinAs(peer, folder, /*createMissing=*/true, 0700);
  } catch (const SystemError& e) {
    if (e.code() == ELOOP) throw Refusal{what + ": the path contains a symbolic link."};
    if (e.operation() == "mkdir") {
      throw Refusal{"Failed to create DMG directory " + folder + ": " + e.description()};
    }
    throw Refusal{what + ": " + e.description() + "."};
  }
  for (const auto& created : pinned.created) logInfo("createDirectory: created " + created);
  struct stat existing {};
  if (::fstatat(pinned.fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode)) {
    throw Refusal{what + ": the path contains a symbolic link."};
  }
}

CodeReply refuse(const char* method, const std::string& message) {
  logError(std::string(method) + " refused: " + message);
  return CodeReply{kFailure, message};
}

}  // namespace

std::optional<CodeReply> DiskImageMethods::checkAndWriteImage(const char* method,
                                                              const std::string& mountPath,
                                                              const std::string& dmgPath,
                                                              const PeerCredentials& peer,
                                                              PinnedDirectory& source) const {
  try {
    source = pinSnapshotSource(mountPath, peer);
    prepareImageFolder(dmgPath, peer, supportFolderOf_(peer.uid));
  } catch (const Refusal& refusal) {
    return refuse(method, refusal.message);
  }
  const ProcessResult created = tools_->run(
      hdiutilPath, {"create", "-srcfolder", mountPath, "-format", "UDSP", "-ov", dmgPath}, peer);
  if (created.exitCode == 0) return std::nullopt;
  logError("hdiutil create failed: " + created.stderr);
  return CodeReply{kFailure, "hdiutil create failed: " + created.stderr};
}

CodeReply DiskImageMethods::saveSnapshot(const protocol::SaveSnapshotCall& call,
                                         const PeerCredentials& peer) const {
  logInfo("saveSnapshot called: path=" + call.mountPath);
  PinnedDirectory source;
  if (auto failed =
          checkAndWriteImage("saveSnapshot", call.mountPath, call.dmgPath, peer, source)) {
    return *failed;
  }
  std::optional<std::string> unmountError;
  try {
    detachMount(source.fd.get(), call.mountPath);
  } catch (const SystemError& e) {
    unmountError = e.description();
  }
  source.fd.reset();
  const ProcessResult detached = tools_->run(hdiutilPath, {"detach", call.wholeDevice}, peer);
  if (unmountError) {
    logError("umount failed: " + *unmountError);
    return CodeReply{kFailure, "umount failed: " + *unmountError};
  }
  if (detached.exitCode != 0) {
    logError("hdiutil detach failed: " + detached.stderr);
    return CodeReply{kFailure, "hdiutil detach failed: " + detached.stderr};
  }
  return CodeReply{0, std::nullopt};
}

CodeReply DiskImageMethods::savePeriodicSnapshot(const protocol::SavePeriodicSnapshotCall& call,
                                                 const PeerCredentials& peer) const {
  logInfo("savePeriodicSnapshot called: path=" + call.mountPath);
  PinnedDirectory source;
  if (auto failed =
          checkAndWriteImage("savePeriodicSnapshot", call.mountPath, call.dmgPath, peer, source)) {
    return *failed;
  }
  return CodeReply{0, std::nullopt};
}

CodeReply DiskImageMethods::mountDiskImage(const protocol::MountDiskImageCall& call,
                                           const PeerCredentials& peer) const {
  const std::string& path = call.mountPath;
  logInfo("mountDiskImage called: device=" + call.volumeDevice + " path=" + path);
  const std::string what = "Cannot mount " + call.volumeDevice + " at " + path;
  if (!isPlainAbsolute(path)) return refuse("mountDiskImage", what + kPlainPathRule);
  // Anything else could be read as an option by diskutil, which runs as root.
  if (!call.volumeDevice.starts_with("/dev/")) {
    return refuse("mountDiskImage", what + ": the volume device must be a /dev/ path.");
  }
  PinnedDirectory pinned;
  try {
    pinned = pinAs(peer, path, /*createMissing=*/true);
    for (const auto& created : pinned.created) logInfo("createDirectory: created " + created);
    if (peer.uid != 0 && directoryFacts(pinned.fd.get(), path).owner != peer.uid) {
      return refuse("mountDiskImage", what + ": the folder belongs to another user.");
    }
  } catch (const SystemError& e) {
    if (e.code() == ELOOP) {
      return refuse("mountDiskImage", what + ": the path contains a symbolic link.");
    }
    if (e.code() == ENOTDIR) {
      return refuse("mountDiskImage", what + ": the path is not a directory.");
    }
    if (e.operation() == "mkdir") {
      return refuse("mountDiskImage",
                    "Failed to create mount point " + path + ": " + e.description());
    }
    return refuse("mountDiskImage", what + ": " + e.description() + ".");
  }

  tools_->run(diskutilPath, {"unmount", call.volumeDevice}, peer);
  std::vector<std::string> arguments = {"mount"};
  if (call.nobrowse) arguments.push_back("nobrowse");
  arguments.insert(arguments.end(),
                   {"-mountPoint", descriptorPath(pinned.fd.get()), call.volumeDevice});
  const ProcessResult mounted = tools_->run(diskutilPath, arguments, std::nullopt);
  if (mounted.exitCode != 0) {
    logError("diskutil mount failed: " + mounted.stderr);
    return CodeReply{kFailure, "diskutil mount failed: " + mounted.stderr};
  }
  return CodeReply{0, std::nullopt};
}

}  // namespace kelvane::helper
