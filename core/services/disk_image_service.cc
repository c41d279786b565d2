#include "core/services/disk_image_service.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/services/xpc_volume_service.h"
#include "core/volume/sync_container_layout.h"
#include "platform/file_status.h"
#include "platform/path_text.h"
#include "platform/property_list.h"
#include "platform/system_error.h"
#include "platform/unicode.h"
#include "platform/user_folders.h"
#include "protocol/helper_identity.h"

namespace kelvane {
namespace {

using nlohmann::json;
using E = DiskImageBackendError;

// For error texts only: arguments are joined without quoting, so a path with blanks does not read
// back as one word.
std::string commandText(const std::string& executable, const std::vector<std::string>& arguments) {
  std::string text = lastPathComponent(executable);
  for (const auto& a : arguments) text += " " + a;
  return text;
}

// A missing key and a value of another type both give nullopt, so callers can read tool output
// without a JSON type error.
std::optional<std::string> stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty array passes, so a caller that takes the first element must check for emptiness itself.
bool isListOfObjects(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_object()) return false;
  }
  return true;
}

bool containsResourceBusy(const std::string& stderrText) {
  return unicode::lowerCased(stderrText).find("resource busy") != std::string::npos;
}

}  // namespace

bool DiskImageServiceBase::toolsPresent() {
  return filestatus::isExecutableFile(hdiutilPath) && filestatus::isExecutableFile(diskutilPath);
}

std::int64_t DiskImageServiceBase::sectorsOf(const VolumeSize& size) {
  std::int64_t sectors = 0;
  const auto megabytes = size.sizeInMB();
  if (!megabytes || __builtin_mul_overflow(*megabytes, std::int64_t{2048}, &sectors)) {
    throw VolumeSizeError(size);
  }
  return sectors;
}

// Turns a nonzero exit status into CommandFailed. Code that has to inspect the failure or carry on
// after it calls runner_ directly instead.
ProcessResult DiskImageServiceBase::runTool(const std::string& executable,
                                            const std::vector<std::string>& arguments) const {
  ProcessResult result = runner_->run(executable, arguments);
  if (result.exitCode != 0) {
    fail(E::CommandFailed{commandText(executable, arguments), result.exitCode, result.stderr});
  }
  return result;
}

// "/dev/disk6s1" gives "/dev/disk6", and "/dev/disk6" comes back unchanged, since digits must
// follow the "s". Only the last slice suffix is removed.
std::string DiskImageServiceBase::wholeDisk(const std::string& device) {
  static const std::regex slicePattern(R"((/dev/\w+)s(\d+)$)");
  std::smatch match;
  if (std::regex_search(device, match, slicePattern) && match.size() == 3) return match[1].str();
  return device;
}

std::vector<RAMDiskEntity> DiskImageServiceBase::attachedRAMDiskEntities() const {
  const ProcessResult result = runTool(hdiutilPath, {"info", "-plist"});
  const std::optional<json> info = parsePropertyList(result.stdout);
  if (!info || !info->is_object() || !info->contains("images") ||
      !isListOfObjects((*info)["images"])) {
    fail(E::UnexpectedOutput{"hdiutil info", "missing images"});
  }
  std::vector<RAMDiskEntity> entities;
  for (const auto& image : (*info)["images"]) {
    const auto path = stringAt(image, "image-path");
    if (!path || !path->starts_with("ram://")) continue;  // ordinary image files
    const auto list = image.find("system-entities");
    if (list == image.end() || !list->is_array()) continue;
    for (const auto& entity : *list) {
      if (!entity.is_object()) continue;
      entities.push_back({stringAt(entity, "dev-entry"), stringAt(entity, "mount-point")});
    }
  }
  return entities;
}

std::string DiskImageServiceBase::wholeDeviceForMountPath(const std::string& mountPath) const {
  return wholeDisk(volumeDeviceForMountPath(mountPath));
}

// The path is compared as plain text, so it must be spelled as hdiutil reports it.
std::string DiskImageServiceBase::volumeDeviceForMountPath(const std::string& mountPath) const {
  for (const auto& entity : attachedRAMDiskEntities()) {
    if (entity.mountPoint == mountPath && entity.devEntry) return *entity.devEntry;
  }
  fail(E::DeviceResolutionFailed{mountPath, "no attached ram:// image is mounted here"});
}

// Takes "disk7s1" as well as "/dev/disk7s1", because the APFS lookup returns the bare identifier
// and the HFS+ one the full path.
std::string DiskImageServiceBase::mountPointForVolumeDevice(const std::string& volumeDevice) const {
  const std::string path =
      volumeDevice.starts_with("/dev/") ? volumeDevice : "/dev/" + volumeDevice;
  for (const auto& entity : attachedRAMDiskEntities()) {
    if (entity.devEntry == path && entity.mountPoint) return *entity.mountPoint;
  }
  fail(E::DeviceResolutionFailed{volumeDevice,
                                 "no mount point found for volume device " + volumeDevice});
}

// Returns the whole disk first, which is what gets detached, and then the volume's device, which
// is what gets mounted. The volume can be looked up only after formatting has created it.
std::pair<std::string, std::string> DiskImageServiceBase::createRAMDisk(
    const Volume& volume) const {
  const std::int64_t sectors = sectorsOf(volume.size());
  const ProcessResult attached =
      runTool(hdiutilPath, {"attach", "-nomount", "ram://" + std::to_string(sectors)});
  const std::string device = unicode::trimWhitespaceAndNewlines(attached.stdout);
  // The device goes straight into an erase command, so any output that does not start with a disk
  // node must stop here.
  if (device.empty() || !device.starts_with("/dev/disk")) {
    fail(E::UnexpectedOutput{"hdiutil attach", "no /dev/disk node in: " + attached.stdout});
  }
  runTool(diskutilPath, eraseArguments(volume, device));
  return {device, resolveVolumeDevice(device)};
}

void DiskImageServiceBase::mountVolumeDevice(const std::string& volumeDevice,
                                             const std::string& mountPath, bool nobrowse) const {
  // Formatting leaves the new volume mounted at a place the system chose; it has to leave there
  // before it can be mounted at mountPath.
  runTool(diskutilPath, {"unmount", volumeDevice});
  std::error_code error;
  std::filesystem::create_directories(mountPath, error);
  if (error) throw errnoError(error.value(), "mkdir", mountPath);
  std::vector<std::string> arguments = {"mount"};
  if (nobrowse) arguments.push_back("nobrowse");
  arguments.insert(arguments.end(), {"-mountPoint", mountPath, volumeDevice});
  runTool(diskutilPath, arguments);
}

// Used while another error is being handled: the tool's status is ignored and its exceptions are
// swallowed, so the caller can rethrow the original error.
void DiskImageServiceBase::forceDetach(const std::string& wholeDevice) const {
  try {
    runner_->run(hdiutilPath, {"detach", wholeDevice, "-force"});
  } catch (const std::exception&) {
  }
}

void DiskImageServiceBase::mount(const Volume& volume) {
  const auto [device, volumeDevice] = createRAMDisk(volume);
  try {
    mountVolumeDevice(volumeDevice, volume.mountPath(), volume.options().nobrowse);
  } catch (...) {
    // An attached RAM disk holds its memory until it is detached, even when it is mounted nowhere.
    forceDetach(device);
    throw;
  }
}

// Does nothing when the path is not a mount point, so a repeated call is harmless. The device is
// looked up first because the lookup goes by mount path, which hdiutil no longer lists once the
// volume is unmounted.
void DiskImageServiceBase::unmount(const Volume& volume) {
  if (!isMountPoint_(volume.mountPath())) return;
  const std::string device = wholeDeviceForMountPath(volume.mountPath());
  const ProcessResult unmounted = runner_->run(diskutilPath, {"unmount", volume.mountPath()});
  // A busy volume ends the call before the detach is tried.
  if (unmounted.exitCode != 0 && containsResourceBusy(unmounted.stderr)) {
    fail(E::ResourceBusy{device, unmounted.stderr});
  }
  // Any other failure to unmount is left to the detach, which may still work.
  const ProcessResult detached = runner_->run(hdiutilPath, {"detach", device});
  if (detached.exitCode == 0) return;
  if (containsResourceBusy(detached.stderr)) fail(E::ResourceBusy{device, detached.stderr});
  fail(E::CommandFailed{"hdiutil detach " + device, detached.exitCode, detached.stderr});
}

// The factory runs once for each request, so each gets a transport with its own timeout.
DiskImageServiceBase::HelperTransportFactory DiskImageServiceBase::liveHelper() {
  return [](double timeout) -> std::shared_ptr<XPCTransport> {
    return std::make_shared<LiveXPCTransport>(
        LiveXPCTransport::forService(HelperIdentity::machServiceName(), timeout));
  };
}

void DiskImageServiceBase::askHelper(const protocol::HelperCall& call, double timeout) const {
  requireSuccessfulReply(helper_(timeout)->perform(call));
}

// Returns the first word of the first line that names a disk: "/dev/disk7s1", a tab and a type
// gives "/dev/disk7s1". Leading blanks are skipped, and a CR LF pair only adds an empty line,
// which is passed over.
std::string DiskImageServiceBase::firstDeviceEntry(const std::string& output) const {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find_first_of("\r\n", start);
    if (end == std::string::npos) end = output.size();
    std::string_view line = std::string_view(output).substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("/dev/disk")) continue;
    // With no blank after the device this is npos, and substr then takes the whole line.
    const auto word = line.find_first_of(" \t\r\n\v\f");
    return std::string(line.substr(0, word));
  }
  fail(E::UnexpectedOutput{"hdiutil attach", "no /dev/disk entry in output"});
}

// Without a snapshot image this is a plain mount. Otherwise the image is attached at a temporary
// folder, its content is copied onto the freshly formatted RAM disk, and only then does the helper
// mount the RAM disk at the volume's path, so that the path does not show a half-filled disk.
void DiskImageServiceBase::mountRestoringSnapshot(const Volume& volume) {
  const std::string image = SyncContainerLayout::snapshotImagePath(volume);
  std::error_code error;
  if (!std::filesystem::exists(image, error)) {
    mount(volume);
    return;
  }
  const auto [wholeDevice, volumeDevice] = createRAMDisk(volume);
  // The copy goes to where formatting left the volume mounted, so this must be asked before the
  // helper moves it.
  const std::string target = mountPointForVolumeDevice(volumeDevice);
  const std::filesystem::path tmp =
      userfolders::temporaryDirectory() / (std::string(HelperIdentity::applicationIdentifier) +
                                           ".snapshot-restore." + Uuid::random().text());
  std::filesystem::create_directories(tmp, error);
  if (error) throw errnoError(error.value(), "mkdir", tmp.string());

  try {
    const ProcessResult attached = runner_->run(hdiutilPath, {"attach", image, "-mountpoint", tmp});
    // The entry may be a slice, and detaching needs the image's whole disk. Output without an
    // entry throws here, before anything is copied.
    const std::string imageWhole = wholeDisk(firstDeviceEntry(attached.stdout));
    std::exception_ptr copyFailure;
    try {
      const ProcessResult copied = runner_->run(dittoPath, {tmp.string(), target});
      if (copied.exitCode != 0) {
        fail(E::CommandFailed{"ditto " + tmp.string() + " " + target, copied.exitCode,
                              copied.stderr});
      }
    } catch (...) {
      // Held back so that the image is detached first; it is rethrown below, and a failed detach
      // does not replace it.
      copyFailure = std::current_exception();
    }
    try {
      runner_->run(hdiutilPath, {"detach", imageWhole});  // also after a failed copy
    } catch (const std::exception&) {
    }
    if (copyFailure) std::rethrow_exception(copyFailure);
    const std::string device =
        volumeDevice.starts_with("/dev/") ? volumeDevice : "/dev/" + volumeDevice;
    askHelper(protocol::MountDiskImageCall{device, volume.mountPath(), volume.options().nobrowse},
              30.0);
  } catch (...) {
    // Drops the RAM disk together with whatever was copied; the snapshot image was only the source
    // of the copy.
    forceDetach(wholeDevice);
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
    throw;
  }
}

// The device lookup comes first, so a volume that is not mounted throws before any folder is
// created.
void DiskImageServiceBase::saveSnapshotAndUnmount(const Volume& volume) {
  const std::string volumeDevice = volumeDeviceForMountPath(volume.mountPath());
  const std::string latest = SyncContainerLayout::latestContentPath(volume);
  std::error_code error;
  std::filesystem::create_directories(latest, error);
  if (error) throw errnoError(error.value(), "mkdir", latest);
  askHelper(protocol::SaveSnapshotCall{volume.mountPath(), volumeDevice, wholeDisk(volumeDevice),
                                       SyncContainerLayout::snapshotImagePath(volume)},
            120.0);
  // Reached only when the helper request did not throw. A failure to remove the folder is not
  // reported.
  std::filesystem::remove_all(SyncContainerLayout::snapshotDirectoryPath(volume), error);
}

// Passes the helper no device to unmount or detach, unlike saveSnapshotAndUnmount, because the
// volume stays in use.
void DiskImageServiceBase::savePeriodicSnapshot(const Volume& volume) {
  askHelper(protocol::SavePeriodicSnapshotCall{volume.mountPath(),
                                               SyncContainerLayout::snapshotImagePath(volume)},
            120.0);
}

std::vector<std::string> APFSVolumeService::eraseArguments(const Volume& volume,
                                                           const std::string& device) const {
  return {"erasevolume", volume.isCaseSensitive() ? "APFSX" : "APFS", volume.displayName(), device};
}

// An APFS volume sits on a synthesized disk with a number of its own, so its device cannot be
// derived from the whole disk's name. The search finds the container whose physical store is this
// disk: for "/dev/disk6" it looks for the store "disk6" and may return "disk7s1".
std::string APFSVolumeService::resolveVolumeDevice(const std::string& wholeDevice) const {
  const std::string name = lastPathComponent(wholeDevice);
  const ProcessResult listed = runTool(diskutilPath, {"apfs", "list", "-plist"});
  const std::optional<json> list = parsePropertyList(listed.stdout);
  if (!list || !list->is_object() || !list->contains("Containers") ||
      !isListOfObjects((*list)["Containers"])) {
    fail(E::UnexpectedOutput{"diskutil apfs list", "missing Containers"});
  }
  for (const auto& container : (*list)["Containers"]) {
    const json stores = container.value("PhysicalStores", json::array());
    if (!isListOfObjects(stores)) continue;
    const bool onThisDisk = std::any_of(stores.begin(), stores.end(), [&](const json& store) {
      return stringAt(store, "DeviceIdentifier") == name;
    });
    if (!onThisDisk) continue;
    const json volumes = container.value("Volumes", json::array());
    // Formatting makes a single volume, so the first is taken. A container without a usable one
    // lets the search go on.
    if (isListOfObjects(volumes) && !volumes.empty()) {
      if (auto id = stringAt(volumes[0], "DeviceIdentifier")) return *id;
    }
  }
  fail(E::UnexpectedOutput{"diskutil apfs list", "no APFS volume found on " + wholeDevice});
}

std::vector<std::string> HFSPlusVolumeService::eraseArguments(const Volume& volume,
                                                              const std::string& device) const {
  return {"erasevolume", volume.isCaseSensitive() ? "HFSX" : "HFS+", volume.displayName(), device};
}

// Takes the first entity that is the disk itself or a slice of it. The added "s" keeps
// "/dev/disk1" from matching "/dev/disk10".
std::string HFSPlusVolumeService::resolveVolumeDevice(const std::string& wholeDevice) const {
  for (const auto& entity : attachedRAMDiskEntities()) {
    const std::string dev = entity.devEntry.value_or("");
    if (dev == wholeDevice || dev.starts_with(wholeDevice + "s")) return dev;
  }
  fail(E::UnexpectedOutput{"hdiutil info", "no HFS+ volume found on " + wholeDevice});
}

}  // namespace kelvane
