/*
 * Keeps a mount record as a JSON file: write() replaces it, read() rebuilds it for the volume it
 * names, and remove() deletes it. The mount and the last check are optional, so their keys appear
 * only when the record has them. Damage to a key that read() asks for makes the whole record
 * absent, not just that field.
 */
#include "core/sync/mount_record.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/system_error.h"

namespace kelvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Unreadable {};

// A missing key or one that is no string throws a json exception, a bad date Unreadable; read()
// catches both.
InternetDate dateAt(const json& j, const char* key) {
  auto date = parseInternetDate(j.at(key).get<std::string>());
  if (!date) throw Unreadable{};
  return *date;
}

}  // namespace

std::optional<MountRecord> MountRecordStore::read(const Volume& volume,
                                                  const fs::path& file) const {
  std::error_code absent;
  // Looks at the entry itself, without following a link, and the error_code keeps a failed lookup
  // from throwing.
  if (!fs::exists(fs::symlink_status(file, absent))) return std::nullopt;
  try {
    const json j = json::parse(readFile(file));
    if (j.at("volumeID").get<std::string>() != volume.id().text()) return std::nullopt;
    MountRecord record;
    record.bootID = j.at("bootID").get<std::string>();
    record.mountedAt = dateAt(j, "mountedAt");
    record.savedAsOf = dateAt(j, "savedAsOf");
    record.changeSeen = j.at("changeSeen").get<bool>();
    if (j.contains("checkedAt")) record.checkedAt = dateAt(j, "checkedAt");
    // mountID decides for the group: with it device is required, while a missing uniqueMountID
    // counts as false.
    if (j.contains("mountID")) {
      record.mount =
          MountIdentity{j.at("mountID").get<std::uint64_t>(), j.value("uniqueMountID", false),
                        j.at("device").get<std::uint64_t>()};
    }
    return record;
  } catch (const Unreadable&) {
  } catch (const json::exception&) {
  } catch (const SystemError&) {
  }
  return std::nullopt;
}

void MountRecordStore::write(const Volume& volume, const MountRecord& record,
                             const fs::path& file) const {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) throw errnoError(error.value(), "mkdir", file.parent_path().string());
  json j = {{"schemaVersion", 1},
            {"volumeID", volume.id().text()},
            {"volumeName", volume.displayName()},
            {"bootID", record.bootID},
            {"mountedAt", formatInternetDate(record.mountedAt)},
            {"savedAsOf", formatInternetDate(record.savedAsOf)},
            {"changeSeen", record.changeSeen}};
  // Left out when unset, because a null would fail as a date in read() and lose the whole record.
  if (record.checkedAt) j["checkedAt"] = formatInternetDate(*record.checkedAt);
  if (record.mount) {
    j["mountID"] = record.mount->mountID;
    j["uniqueMountID"] = record.mount->unique;
    j["device"] = record.mount->device;
  }
  writeFileAtomically(file, toJSONText(j));
}

void MountRecordStore::remove(const fs::path& file) const {
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace kelvane
