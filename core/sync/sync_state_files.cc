/*
 * Stores two small JSON files, the state of the latest content and the marker of a pending mirror.
 * Reading is all or nothing: the field helpers throw Unreadable at the first thing out of form,
 * and readJSON turns that into an absent result. Writing goes through writeJSON, which reports its
 * failures by throwing. Both directions take the enumeration texts from the same tables, so what
 * is written can be read back.
 */
#include "core/sync/sync_state_files.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/system_error.h"

namespace kelvane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Thrown inside the readers for anything not of the form; read() turns it
// into absent.
struct Unreadable {};

// A key that is present with null is returned like any other value; the typed helpers then refuse
// it.
const json& field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw Unreadable{};
  return *it;
}

std::string stringField(const json& object, const char* key) {
  const json& value = field(object, key);
  if (!value.is_string()) throw Unreadable{};
  return value.get<std::string>();
}

std::int64_t integerField(const json& value) {
  // A fraction such as 1.0 is refused, as it is parsed as a floating-point number.
  // 9223372036854775808 is one above INT64_MAX and parsed as unsigned, so without the second test
  // it would turn negative in the conversion.
  if (!value.is_number_integer() ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
    throw Unreadable{};
  }
  return value.get<std::int64_t>();
}

Uuid uuidField(const json& object, const char* key) {
  auto id = Uuid::parse(stringField(object, key));
  if (!id) throw Unreadable{};
  return *id;
}

InternetDate dateField(const json& object, const char* key) {
  auto date = parseInternetDate(stringField(object, key));
  if (!date) throw Unreadable{};
  return *date;
}

// One of the enumeration's texts; any other text makes the file unreadable.
template <class Enum>
Enum enumField(const json& object, const char* key,
               std::initializer_list<std::pair<std::string_view, Enum>> cases) {
  const std::string text = stringField(object, key);
  for (const auto& [name, value] : cases) {
    // The comparison is exact, so "Failed" does not match "failed".
    if (name == text) return value;
  }
  throw Unreadable{};
}

// The readers pick these entries by index, so a new value needs a row here and a mention in the
// matching enumField call.
constexpr std::pair<std::string_view, LatestContentSource> kSources[] = {
    {"periodic", LatestContentSource::periodic}, {"unmountSave", LatestContentSource::unmountSave}};
constexpr std::pair<std::string_view, MirrorPendingPhase> kPhases[] = {
    {"pending", MirrorPendingPhase::pending}, {"failed", MirrorPendingPhase::failed}};

template <class Enum, std::size_t N>
std::string_view textOf(Enum value, const std::pair<std::string_view, Enum> (&cases)[N]) {
  for (const auto& [name, v] : cases) {
    if (v == value) return name;
  }
  // Reached only for a value with no row in the table, which would be written under the first
  // row's text; keep the tables complete.
  return cases[0].first;
}

// The result type comes from what the decoder returns; the call inside decltype is never run.
template <class Decode>
auto readJSON(const fs::path& file, Decode decode) -> std::optional<decltype(decode(json()))> {
  try {
    const json document = json::parse(readFile(file));
    // An array or a bare number is valid JSON but has no named fields.
    if (!document.is_object()) return std::nullopt;
    return decode(document);
  } catch (const Unreadable&) {
  } catch (const json::exception&) {
  } catch (const SystemError&) {
  }
  return std::nullopt;
}

void writeJSON(const json& document, const fs::path& file) {
  std::error_code error;
  // The folder comes first, since a volume's first write may find none.
  fs::create_directories(file.parent_path(), error);
  if (error) throw errnoError(error.value(), "mkdir", file.parent_path().string());
  writeFileAtomically(file, toJSONText(document));
}

}  // namespace

std::optional<LatestContentState> LatestContentStateFileStore::read(const fs::path& file) const {
  return readJSON(file, [](const json& j) {
    LatestContentState state;
    state.schemaVersion = integerField(field(j, "schemaVersion"));
    state.volumeID = uuidField(j, "volumeID");
    state.volumeName = stringField(j, "volumeName");
    state.lastSyncDate = dateField(j, "lastSyncDate");
    state.lastSyncSource = enumField(j, "lastSyncSource", {kSources[0], kSources[1]});
    // Optional by absence only: a missing key leaves the count empty, but a null or a text there
    // makes the whole file unreadable.
    if (auto it = j.find("lastSyncByteCount"); it != j.end())
      state.lastSyncByteCount = integerField(*it);
    return state;
  });
}

void LatestContentStateFileStore::write(const LatestContentState& s, const fs::path& file) const {
  json j = {{"schemaVersion", s.schemaVersion},
            {"volumeID", s.volumeID.text()},
            {"volumeName", s.volumeName},
            {"lastSyncDate", formatInternetDate(s.lastSyncDate)},
            {"lastSyncSource", textOf(s.lastSyncSource, kSources)}};
  // The key is left out rather than written as null, which the reader would refuse.
  if (s.lastSyncByteCount) j["lastSyncByteCount"] = *s.lastSyncByteCount;
  writeJSON(j, file);
}

void LatestContentStateFileStore::remove(const fs::path& file) const {
  // A failed removal is not reported, whether the file was missing or could not be deleted.
  std::error_code ignored;
  fs::remove(file, ignored);
}

std::optional<MirrorPendingMarker> MirrorPendingMarkerStore::read(const fs::path& file) const {
  return readJSON(file, [](const json& j) {
    MirrorPendingMarker marker;
    marker.schemaVersion = integerField(field(j, "schemaVersion"));
    marker.volumeID = uuidField(j, "volumeID");
    marker.volumeName = stringField(j, "volumeName");
    marker.createdAt = dateField(j, "createdAt");
    marker.phase = enumField(j, "phase", {kPhases[0], kPhases[1]});
    if (j.contains("stderrExcerpt")) marker.stderrExcerpt = stringField(j, "stderrExcerpt");
    return marker;
  });
}

bool MirrorPendingMarkerStore::exists(const fs::path& file) const {
  std::error_code error;
  // Independent of the content: for a damaged marker read() gives none while this is still true,
  // so the two answers must not be used for each other.
  return fs::exists(fs::symlink_status(file, error));
}

void MirrorPendingMarkerStore::write(const MirrorPendingMarker& m, const fs::path& file) const {
  json j = {{"schemaVersion", m.schemaVersion},
            {"volumeID", m.volumeID.text()},
            {"volumeName", m.volumeName},
            {"createdAt", formatInternetDate(m.createdAt)},
            {"phase", textOf(m.phase, kPhases)}};
  // Left out when empty, for the same reason as the byte count above.
  if (m.stderrExcerpt) j["stderrExcerpt"] = *m.stderrExcerpt;
  writeJSON(j, file);
}

void MirrorPendingMarkerStore::clear(const fs::path& file) const {
  // Ignores failures, unlike RestoreRecordStore::clear; a caller that must know can ask exists()
  // afterwards.
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace kelvane
