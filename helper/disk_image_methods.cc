#include "helper/disk_image_methods.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "helper/helper_log.h"
#include "helper/mount_rules.h"
#include "helper/refusal.h"
#include "helper/uid_accounts.h"
#include "platform/mount_system.h"
#include "platform/mount_table.h"
#include "platform/system_error.h"

namespace kelvane::helper {
namespace {

using protocol::CodeReply;

// A block device node that `peer` owns (root: any), named by a /dev/ path
// reached without links. The reason it is not, or nullopt when it is.
std::optional<std::string> deviceProblem(const std::string& device, const PeerCredentials& peer) {
  if (!device.starts_with("/dev/")) return "the volume device must be a /dev/ path";
  try {
    // An empty PathUse is enough here: the handler below drops the text of the Refusal and returns
    // its own reason.
    requirePlainPath(PathUse{}, device);
    // Looked up with the caller's rights, so that the answer tells nothing
    // about folders the caller may not read.
    std::optional<ScopedFsIdentity> identity;
    // Held in an optional so that root skips the switch. It ends with the try block, before a
    // handler runs.
    if (peer.uid != 0) identity.emplace(peer.uid, peer.gid);
    const std::optional<NodeFacts> node = statWithoutLinks(device);
    if (!node) return "the volume device " + device + " does not exist";
    if (node->kind == NodeFacts::Kind::symbolicLink) {
      return "the volume device " + device + " is a symbolic link";
    }
    if (node->kind != NodeFacts::Kind::blockDevice) {
      return "the volume device " + device + " is not a block device";
    }
    if (peer.uid != 0 && node->owner != peer.uid) {
      return "the volume device " + device + " belongs to another user";
    }
    return std::nullopt;
  } catch (const Refusal&) {
    return "the volume device must be a /dev/ path without \".\" or \"..\" components";
  } catch (const SystemError& e) {
    return "the volume device " + device + ": " + reasonFor(e);
  }
}

// The source of a snapshot, pinned, and its facts. A user's: a RAM disk
// the record holds at the path for her, or a volume mountDiskImage mounted
// there for her (`mounted`). Root's: any tmpfs or disk-image volume (root
// mounts its own volumes itself), unless a RAM disk recorded at the path
// was moved away. A save unmounts its source: a bind of one (root's view
// of it), or a mount that a rename brought to the path, is neither.
PinnedDirectory pinSnapshotSource(const std::string& path, const PeerCredentials& peer,
                                  bool willUnmount, DirectoryFacts& facts,
                                  const DiskImageMethods::RecordedRamDisk& isRecorded,
                                  const DiskImageMethods::MovedAwayCheck& requireNotMovedAway,
                                  const std::function<bool(const MountEntry&)>& mounted) {
  const PathUse use{"Cannot save a snapshot of " + path, ""};
  PinnedDirectory pinned = pinFor(use, peer, path, /*createMissing=*/false);
  facts = factsFor(use, pinned, path);
  if (peer.uid == 0) requireNotMovedAway(use, path, peer, pinned.fd.get());
  if (!facts.isMountRoot) throw refuse(use.what, "it is not a mount point");
  const auto table = mountTableFor(use);
  const MountEntry* entry = mountNumbered(table, facts.mountId);
  if (entry == nullptr) throw refuse(use.what, "it is not in the mount table");
  if (peer.uid == 0) {
    if (!isHelperTmpfs(*entry) && entry->fileSystemType != "tmpfs" &&
        !entry->source.starts_with("/dev/")) {
      throw refuse(use.what, "it is neither a RAM disk the helper mounted nor a disk-image volume");
    }
  } else if (isHelperTmpfs(*entry)) {
    if (facts.owner != peer.uid) throw refuse(use.what, "the volume belongs to another user");
    if (!isRecorded(pinned.fd.get(), path, peer.uid)) {
      throw refuse(use.what, "it is not a RAM disk that the helper mounted");
    }
  } else if (!entry->source.starts_with("/dev/")) {
    throw refuse(use.what, "it is neither a RAM disk the helper mounted nor a disk-image volume");
  } else if (const auto problem = deviceProblem(entry->source, peer)) {
    throw refuse(use.what, *problem);
  } else if (!mounted(*entry)) {
    throw refuse(use.what, "it is not a disk-image volume that the helper mounted there");
  }
  if (willUnmount) requireNothingInside(use, pinned.fd.get(), facts, table);
  return pinned;
}

// Checks where the image goes and makes its folder when missing.
void prepareImageFolder(const std::string& dmgPath, const PeerCredentials& peer,
                        const std::optional<std::filesystem::path>& supportFolder) {
  // The added term keeps the slash when it is the only one: "/a/b.dmg" gives "/a", and "/b.dmg"
  // gives "/" instead of an empty string. A path without a slash is taken whole here and refused
  // by requirePlainPath below.
  const std::string folder = dmgPath.substr(0, dmgPath.rfind('/') + (dmgPath.rfind('/') == 0));
  const PathUse use{"Cannot write a snapshot image to " + dmgPath,
                    "Failed to create DMG directory " + folder};
  requirePlainPath(use, dmgPath);
  // requirePlainPath lets a trailing slash through, and the file name taken below would then be
  // empty.
  if (dmgPath.ends_with('/')) {
    throw refuse(use.what, "the path must name a file, not a folder");
  }
  if (!supportFolder) {
    throw refuse(use.what, "user " + std::to_string(peer.uid) + " has no home folder");
  }
  std::string support = supportFolder->lexically_normal().string();
  while (support.size() > 1 && support.ends_with('/')) support.pop_back();
  // The slash is part of the comparison, so that with a support folder "/h/u/S" the path
  // "/h/u/S2/x.dmg" is refused. Comparing text is enough only because ".." was ruled out above and
  // pinFor follows no links.
  if (!dmgPath.starts_with(support + "/")) {
    throw refuse(use.what, "snapshot images must be inside " + support);
  }
  const std::string name = dmgPath.substr(dmgPath.rfind('/') + 1);
  const PinnedDirectory pinned = pinFor(use, peer, folder, /*createMissing=*/true, 0700);
  // Looked at, not opened: a FIFO there must not block the helper. The
  // tool that writes the image runs as the caller and has a time limit.
  std::optional<NodeFacts> existing;
  try {
    existing = statInFolder(pinned.fd.get(), name, dmgPath);
  } catch (const SystemError& e) {
    throw refuse(use.what, reasonFor(e));
  }
  // An absent file is fine, and so is a regular one, which hdiutil is told to overwrite with -ov.
  if (existing) {
    if (existing->kind == NodeFacts::Kind::symbolicLink) {
      throw refuse(use.what, "the path contains a symbolic link");
    }
    if (existing->kind != NodeFacts::Kind::regular) {
      throw refuse(use.what, "it is not a regular file");
    }
  }
}

}  // namespace

ProcessResult DiskImageMethods::runTool(const char* tool, const std::vector<std::string>& arguments,
                                        const std::optional<PeerCredentials>& caller,
                                        Deadline deadline) const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Once the deadline has passed the difference is zero or negative; 40 ms too late gives -40, and
  // the tool still gets a limit of 1 ms.
  return tools_->run(tool, arguments, caller, std::max(left, std::chrono::milliseconds(1)));
}

std::optional<CodeReply> DiskImageMethods::checkAndWriteImage(
    const std::string& mountPath, const std::string& dmgPath, const PeerCredentials& peer,
    bool willUnmount, Deadline deadline, PinnedDirectory& source, DirectoryFacts& facts) const {
  source = pinSnapshotSource(
      mountPath, peer, willUnmount, facts, isRecorded_, requireNotMovedAway_,
      [&](const MountEntry& entry) { return mountedHere(entry, mountPath, peer.uid); });
  prepareImageFolder(dmgPath, peer, supportFolderOf_(peer.uid));
  const ProcessResult created =
      runTool(hdiutilPath, {"create", "-srcfolder", mountPath, "-format", "UDSP", "-ov", dmgPath},
              peer, deadline);
  if (created.exitCode == 0) return std::nullopt;
  return failed("hdiutil create failed: " + created.stderr);
}

CodeReply DiskImageMethods::saveSnapshot(const protocol::SaveSnapshotCall& call,
                                         const PeerCredentials& peer) const {
  logInfo("saveSnapshot called: path=" + call.mountPath);
  const Deadline deadline = std::chrono::steady_clock::now() + limits_.snapshot;
  PinnedDirectory source;
  DirectoryFacts facts;
  try {
    if (auto failure = checkAndWriteImage(call.mountPath, call.dmgPath, peer,
                                          /*willUnmount=*/true, deadline, source, facts)) {
      return *failure;
    }
  } catch (const Refusal& refusal) {
    return codeReplyFor("saveSnapshot", refusal);
  }
  // The image took a while: under the locks that every mount inside this
  // volume takes, nothing may have come inside meanwhile.
  std::optional<std::string> unmountError;
  {
    const auto held = locks_->lock(accountOf(peer.uid), facts.mountId);
    try {
      if (!held) {
        unmountError = "another call is still at work on it";
      } else {
        unmountError = whatIsInside(source.fd.get(), facts, readMountTable());
        if (!unmountError) {
          detachMount(source.fd.get(), call.mountPath);
          logAction("unmounted " + call.mountPath + " uid=" + std::to_string(peer.uid));
          const std::lock_guard<std::mutex> lock(mountedMutex_);
          std::erase_if(mounted_,
                        [&](const auto& volume) { return volume.first.first == facts.mountId; });
        }
      }
    } catch (const SystemError& e) {
      unmountError = e.description();
    }
  }
  source = PinnedDirectory();
  const ProcessResult detached = runTool(hdiutilPath, {"detach", call.wholeDevice}, peer, deadline);
  if (unmountError) return failed("umount failed: " + *unmountError);
  if (detached.exitCode != 0) return failed("hdiutil detach failed: " + detached.stderr);
  return succeeded();
}

CodeReply DiskImageMethods::savePeriodicSnapshot(const protocol::SavePeriodicSnapshotCall& call,
                                                 const PeerCredentials& peer) const {
  logInfo("savePeriodicSnapshot called: path=" + call.mountPath);
  const Deadline deadline = std::chrono::steady_clock::now() + limits_.snapshot;
  PinnedDirectory source;
  DirectoryFacts facts;
  try {
    if (auto failure = checkAndWriteImage(call.mountPath, call.dmgPath, peer,
                                          /*willUnmount=*/false, deadline, source, facts)) {
      return *failure;
    }
  } catch (const Refusal& refusal) {
    return codeReplyFor("savePeriodicSnapshot", refusal);
  }
  return succeeded();
}

CodeReply DiskImageMethods::mountDiskImage(const protocol::MountDiskImageCall& call,
                                           const PeerCredentials& peer) const {
  const std::string& path = call.mountPath;
  logInfo("mountDiskImage called: device=" + call.volumeDevice + " path=" + path);
  const Deadline deadline = std::chrono::steady_clock::now() + limits_.mount;
  const PathUse use{"Cannot mount " + call.volumeDevice + " at " + path,
                    "Failed to create mount point " + path};
  PinnedDirectory pinned;
  CallLocks::Held held;
  try {
    requireNoReservedLocation(path, peer);
    requirePlainPath(use, path);
    // Checked first: diskutil mount runs as root with this device.
    if (const auto problem = deviceProblem(call.volumeDevice, peer)) {
      throw refuse(use.what, *problem);
    }
    pinned = pinFor(use, peer, path, /*createMissing=*/true);
    const DirectoryFacts facts = factsFor(use, pinned, path);
    held = lockOrRefuse(*locks_, use, peer, ramDiskHolding(facts, mountTableFor(use)));
    const auto table = mountTableFor(use);
    requireMountPoint(use, facts, peer, table);
    requireUnchanged(use, path, pinned, facts, table);
  } catch (const Refusal& refusal) {
    return codeReplyFor("mountDiskImage", refusal);
  }

  // The mounts there are now, so that the record below takes only the one
  // the tool makes.
  std::set<std::uint64_t> before;
  try {
    for (const MountEntry& entry : readMountTable()) before.insert(entry.id);
  } catch (const SystemError& error) {
    return failed(std::string("cannot read the mount table: ") + error.what());
  }
  runTool(diskutilPath, {"unmount", call.volumeDevice}, peer, deadline);
  std::vector<std::string> arguments = {"mount"};
  if (call.nobrowse) arguments.push_back("nobrowse");
  arguments.insert(arguments.end(),
                   {"-mountPoint", descriptorPath(pinned.fd.get()), call.volumeDevice});
  const ProcessResult mounted = runTool(diskutilPath, arguments, std::nullopt, deadline);
  if (mounted.exitCode != 0) return failed("diskutil mount failed: " + mounted.stderr);
  logAction("diskutil mount " + call.volumeDevice + " at " + path +
            " uid=" + std::to_string(peer.uid));
  // The one mount at the path that was not there before the tool ran is
  // the one it made. Not one that was there already: a user who renames
  // folders from a namespace of her own could have moved another mount of
  // her device (root's bind of it, say) to the path meanwhile, and the
  // record is what lets her call unmount it. None, or more than one, and
  // nothing is recorded (the volume cannot then be saved through the
  // helper).
  try {
    const std::string at = canonicalPath(path);
    const MountEntry* made = nullptr;
    int found = 0;
    const auto table = readMountTable();
    for (const MountEntry& entry : table) {
      if (entry.mountPoint != at || before.contains(entry.id)) continue;
      made = &entry;
      ++found;
    }
    if (found == 1) {
      const std::lock_guard<std::mutex> lock(mountedMutex_);
      mounted_[{made->id, made->device}] = MountedVolume{peer.uid, at};
    }
  } catch (const SystemError&) {
    // Not recorded: the volume cannot be saved through the helper.
  }
  return succeeded();
}

bool DiskImageMethods::mountedHere(const MountEntry& entry, const std::string& path,
                                   uid_t uid) const {
  const std::lock_guard<std::mutex> lock(mountedMutex_);
  const auto it = mounted_.find({entry.id, entry.device});
  return it != mounted_.end() && it->second.path == canonicalPath(path) && it->second.owner == uid;
}

}  // namespace kelvane::helper
