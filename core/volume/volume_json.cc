/*
 * Translates volume records to and from JSON. Writing nests the size and options objects inside
 * the volume object; reading descends the same way and hands a coding path down, so that an error
 * names the exact spot, such as "volumes[2].size.value". Small helpers check presence and type
 * before a value is taken, and report failures as DecodingError instead of nlohmann's own
 * exceptions. Reading ends in the Volume constructor, which applies the record's invariants to
 * whatever was stored.
 */
#include "core/volume/volume_json.h"

#include <nlohmann/json.hpp>

#include "core/system/base64.h"
#include "core/system/decoding_error.h"

namespace kelvane {
namespace {

using nlohmann::json;

// Extends a coding path: "size" and "value" give "size.value", while an empty path gives just
// "value" without a leading dot.
std::string child(const std::string& codingPath, const std::string& key) {
  return codingPath.empty() ? key : codingPath + "." + key;
}

// Must run before keys are looked up, since the lookups below assume an object.
const json& requireObject(const json& j, const std::string& codingPath) {
  if (!j.is_object()) throw DecodingError(DecodingError::TypeMismatch{codingPath, "an object"});
  return j;
}

// The value under `key`, or nullptr when it is missing or null.
const json* optionalValue(const json& object, const std::string& key) {
  // The returned pointer refers into the object, so it is valid only while that object lives
  // unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An explicit null counts as a missing key. The error carries the path of the enclosing object and
// the key separately, unlike type errors, whose path already includes the key.
const json& requiredValue(const json& object, const std::string& key,
                          const std::string& codingPath) {
  const json* value = optionalValue(object, key);
  if (value == nullptr) throw DecodingError(DecodingError::KeyNotFound{codingPath, key});
  return *value;
}

std::string stringValue(const json& j, const std::string& codingPath) {
  if (!j.is_string()) throw DecodingError(DecodingError::TypeMismatch{codingPath, "a string"});
  return j.get<std::string>();
}

bool boolValue(const json& j, const std::string& codingPath) {
  if (!j.is_boolean()) throw DecodingError(DecodingError::TypeMismatch{codingPath, "a boolean"});
  return j.get<bool>();
}

// Accepts integers that fit in a signed 64-bit value. A number written as 5.0 is a float to
// nlohmann and is refused, not rounded.
std::int64_t int64Value(const json& j, const std::string& codingPath) {
  // is_number_integer is also true for unsigned values, so those are excluded here and get the
  // range check below.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  // The parser stores non-negative integers as unsigned. 9223372036854775807 passes; one more
  // would not fit in int64_t and throws.
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  throw DecodingError(DecodingError::TypeMismatch{codingPath, "a 64-bit integer"});
}

std::string requiredString(const json& o, const std::string& key, const std::string& path) {
  return stringValue(requiredValue(o, key, path), child(path, key));
}

bool requiredBool(const json& o, const std::string& key, const std::string& path) {
  return boolValue(requiredValue(o, key, path), child(path, key));
}

std::int64_t requiredInt64(const json& o, const std::string& key, const std::string& path) {
  return int64Value(requiredValue(o, key, path), child(path, key));
}

}  // namespace

// nlohmann turns a braced list of string-keyed pairs into an object, not an array.
json toJSON(const VolumeSize& size) {
  return {{"value", size.value}, {"unit", std::string(text(size.unit))}};
}

json toJSON(const VolumeOptions& o) {
  return {
      {"mountAtLaunch", o.mountAtLaunch},
      {"saveToDiskOnUnmount", o.saveToDiskOnUnmount},
      {"nobrowse", o.nobrowse},
      {"disableSpotlight", o.disableSpotlight},
      {"disableFSEvents", o.disableFSEvents},
      {"periodicSyncEnabled", o.periodicSyncEnabled},
      {"periodicSyncIntervalMinutes", o.periodicSyncIntervalMinutes},
      {"syncUpdateModtimeOnDestination", o.syncUpdateModtimeOnDestination},
      {"syncUseChecksum", o.syncUseChecksum},
  };
}

// The backend is written as stored, so a record whose unknown backend was read as tmpfs is saved
// as "tmpfs".
json toJSON(const Volume& v) {
  json j = {
      {"id", v.id().text()},
      {"size", toJSON(v.size())},
      {"mountPath", v.mountPath()},
      {"options", toJSON(v.options())},
      {"backend", std::string(text(v.backend()))},
      {"isCaseSensitive", v.isCaseSensitive()},
  };
  // An absent name leaves the key out, while an empty one is written as "", so the difference
  // survives a reload.
  if (v.customName()) j["customName"] = *v.customName();
  // The bookmark is arbitrary bytes, and a JSON string must be valid UTF-8, hence Base64.
  if (v.mountPathBookmark()) j["mountPathBookmark"] = base64::encode(*v.mountPathBookmark());
  return j;
}

SizeUnit sizeUnitFromJSON(const json& j, const std::string& codingPath) {
  std::string t = stringValue(j, codingPath);
  if (auto unit = sizeUnitFromText(t)) return *unit;
  throw DecodingError(DecodingError::DataCorrupted{codingPath, "unknown size unit \"" + t + "\""});
}

// Strict, unlike the backend handling in volumeFromJSON: unknown text throws here.
VolumeBackend volumeBackendFromJSON(const json& j, const std::string& codingPath) {
  std::string t = stringValue(j, codingPath);
  if (auto backend = volumeBackendFromText(t)) return *backend;
  throw DecodingError(DecodingError::DataCorrupted{codingPath, "unknown backend \"" + t + "\""});
}

VolumeSize volumeSizeFromJSON(const json& j, const std::string& path) {
  requireObject(j, path);
  // Braced initializers are evaluated left to right, so a bad value is reported before a bad unit.
  return VolumeSize{requiredInt64(j, "value", path),
                    sizeUnitFromJSON(requiredValue(j, "unit", path), child(path, "unit"))};
}

// A missing option is an error, not a default, so adding a required key here makes existing
// records without it fail to load.
VolumeOptions volumeOptionsFromJSON(const json& j, const std::string& path) {
  requireObject(j, path);
  VolumeOptions o;
  o.mountAtLaunch = requiredBool(j, "mountAtLaunch", path);
  o.saveToDiskOnUnmount = requiredBool(j, "saveToDiskOnUnmount", path);
  o.nobrowse = requiredBool(j, "nobrowse", path);
  o.disableSpotlight = requiredBool(j, "disableSpotlight", path);
  o.disableFSEvents = requiredBool(j, "disableFSEvents", path);
  o.periodicSyncEnabled = requiredBool(j, "periodicSyncEnabled", path);
  o.periodicSyncIntervalMinutes = requiredInt64(j, "periodicSyncIntervalMinutes", path);
  o.syncUpdateModtimeOnDestination = requiredBool(j, "syncUpdateModtimeOnDestination", path);
  o.syncUseChecksum = requiredBool(j, "syncUseChecksum", path);
  return o;
}

// The first problem found throws, and no partly filled volume is returned. Ranges are not checked:
// a zero or negative size decodes as long as it is a 64-bit integer.
Volume volumeFromJSON(const json& j, const std::string& path) {
  requireObject(j, path);
  std::string idText = requiredString(j, "id", path);
  auto id = Uuid::parse(idText);
  if (!id) {
    throw DecodingError(
        DecodingError::DataCorrupted{child(path, "id"), "invalid UUID \"" + idText + "\""});
  }
  VolumeSize size = volumeSizeFromJSON(requiredValue(j, "size", path), child(path, "size"));
  std::string mountPath = requiredString(j, "mountPath", path);
  VolumeOptions options =
      volumeOptionsFromJSON(requiredValue(j, "options", path), child(path, "options"));

  std::optional<std::string> customName;
  if (const json* name = optionalValue(j, "customName")) {
    customName = stringValue(*name, child(path, "customName"));
  }
  std::optional<std::string> bookmark;
  if (const json* b = optionalValue(j, "mountPathBookmark")) {
    // decode yields an empty optional for invalid text, which must not be mistaken for an absent
    // bookmark, so it throws.
    bookmark = base64::decode(stringValue(*b, child(path, "mountPathBookmark")));
    if (!bookmark) {
      throw DecodingError(
          DecodingError::DataCorrupted{child(path, "mountPathBookmark"), "invalid Base64"});
    }
  }
  // Lenient on purpose: records written by older or newer clients with a
  // backend this program does not know still load, as tmpfs volumes.
  VolumeBackend backend = VolumeBackend::tmpfs;
  // Leniency covers unknown text only; a backend that is not a string, such as 3, still throws.
  if (const json* b = optionalValue(j, "backend")) {
    std::string t = stringValue(*b, child(path, "backend"));
    if (t == "apfs") backend = VolumeBackend::apfs;
    if (t == "hfsplus") backend = VolumeBackend::hfsplus;
  }
  // Records without the key read as case-insensitive.
  bool caseSensitive = false;
  if (const json* c = optionalValue(j, "isCaseSensitive")) {
    caseSensitive = boolValue(*c, child(path, "isCaseSensitive"));
  }
  // The constructor normalizes the path and clears the flag for tmpfs, so a record with an unknown
  // backend and "isCaseSensitive": true loads with false.
  return Volume(*id, size, std::move(mountPath), std::move(customName), options,
                std::move(bookmark), backend, caseSensitive);
}

}  // namespace kelvane
