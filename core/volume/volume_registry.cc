/*
 * Loads and saves the volume list as one JSON file. Loading reads the bytes, checks the top-level
 * shape and decodes the records in array order; saving encodes the list and replaces the file.
 * Both turn lower-level errors into a RegistryError and hand it to fail, which reports it before
 * throwing.
 */
#include "core/volume/volume_registry.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/system/decoding_error.h"
#include "core/volume/app_support_locator.h"
#include "core/volume/volume_json.h"
#include "platform/atomic_file.h"
#include "platform/file_status.h"
#include "platform/json_text.h"
#include "platform/system_error.h"

namespace kelvane {
namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string withoutExceptionId(const std::string& what) {
  // "[json.exception.parse_error.101] parse error" becomes "parse error"; text without that shape
  // comes back unchanged.
  if (!what.starts_with("[json.exception.")) return what;
  auto end = what.find("] ");
  return end == std::string::npos ? what : what.substr(end + 2);
}

VolumeRegistry::Loaded decodeRegistryFile(const std::string& bytes) {
  json document;
  try {
    document = json::parse(bytes);
  } catch (const json::exception& e) {  // parse_error, and out_of_range for "1e999"
    throw DecodingError(
        DecodingError::DataCorrupted{"", "not valid JSON: " + withoutExceptionId(e.what())});
  }
  if (!document.is_object()) {
    throw DecodingError(DecodingError::TypeMismatch{"", "an object"});
  }
  for (const char* key : {"version", "volumes"}) {
    // contains has to come first, because operator[] on a non-const object inserts a missing key
    // as null. A null value counts as missing.
    if (!document.contains(key) || document[key].is_null()) {
      throw DecodingError(DecodingError::KeyNotFound{"", key});
    }
  }
  const json& version = document["version"];
  // True for signed and unsigned integers alike, hence the unsigned test below; 1.0 parses as a
  // float and is refused.
  if (!version.is_number_integer()) {
    throw DecodingError(DecodingError::TypeMismatch{"version", "an integer"});
  }
  const json& records = document["volumes"];
  if (!records.is_array()) throw DecodingError(DecodingError::TypeMismatch{"volumes", "an array"});
  VolumeRegistry::Loaded loaded;
  // A version beyond the 64-bit range is a newer one too.
  loaded.version = version.is_number_unsigned() && version.get<std::uint64_t>() > INT64_MAX
                       ? INT64_MAX
                       : version.get<std::int64_t>();
  loaded.volumes.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The index goes into the coding path, so an error in the third record names "volumes[2]".
    loaded.volumes.push_back(volumeFromJSON(records[i], "volumes[" + std::to_string(i) + "]"));
  }
  return loaded;
}

std::string encodeRegistryFile(const std::vector<Volume>& volumes) {
  json records = json::array();
  for (const auto& v : volumes) records.push_back(toJSON(v));
  return toJSONText(
      json{{"version", VolumeRegistry::formatVersion}, {"volumes", std::move(records)}});
}

}  // namespace

VolumeRegistry::VolumeRegistry(std::filesystem::path directoryPath, ErrorReporter errorReporter)
    : directoryPath_(std::move(directoryPath)), errorReporter_(std::move(errorReporter)) {}

const std::filesystem::path& VolumeRegistry::defaultDirectory() {
  // Initialized on the first call, so later changes to the environment do not move the default
  // folder.
  static const std::filesystem::path directory = AppSupportLocator::directoryPath();
  return directory;
}

void VolumeRegistry::fail(RegistryError error, const std::string& operation) const {
  if (errorReporter_) errorReporter_(error, operation, filePath().string());
  throw error;
}

std::vector<Volume> VolumeRegistry::load() const { return loadWithVersion().volumes; }

VolumeRegistry::Loaded VolumeRegistry::loadWithVersion() const {
  const auto path = filePath();
  // errno is read straight after the failed lookup, before another call can change it. Only ENOENT
  // means an empty registry; a dangling symbolic link still counts as present and goes on to
  // readFile.
  if (!filestatus::identityWithoutLinks(path) && errno == ENOENT) return {};
  try {
    return decodeRegistryFile(readFile(path));
  } catch (const RAMDiskError& e) {
    // fail never returns, so no return value is needed after the catch.
    fail(RegistryError(RegistryError::LoadFailed{e.description()}), "load");
  }
}

void VolumeRegistry::save(const std::vector<Volume>& volumes) const {
  try {
    std::error_code error;
    std::filesystem::create_directories(directoryPath_, error);
    if (error) throw errnoError(error.value(), "mkdir", directoryPath_.string());
    writeFileAtomically(filePath(), encodeRegistryFile(volumes));
  } catch (const RAMDiskError& e) {
    fail(RegistryError(RegistryError::SaveFailed{e.description()}), "save");
  } catch (const json::exception& e) {
    // Encoding can throw too: nlohmann refuses to serialize strings that are not valid UTF-8.
    fail(RegistryError(RegistryError::SaveFailed{withoutExceptionId(e.what())}), "save");
  }
  // Reached only after a successful write, since both handlers throw. A failed removal is ignored
  // because the new registry is already in place.
  std::error_code ignored;
  std::filesystem::remove(directoryPath_ / "volumes.json", ignored);
}

}  // namespace kelvane
