/*
 * Stores a generation record as JSON and reads it back. write() turns the enums into words through
 * sourceText and keptText, and read() goes the other way through enumFrom with the same two
 * functions, so both sides share one spelling. read() turns a bad file into an absent record,
 * while write() lets its errors reach the caller.
 */
#include "core/sync/generation_record.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/system_error.h"
#include "platform/unicode.h"

namespace kelvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Thrown within read() for a value that has the right JSON type but no meaning, such as an unknown
// word or a bad date, and caught there.
struct Unreadable {};

const char* sourceText(GenerationRecord::Source source) {
  switch (source) {
    case GenerationRecord::Source::periodic:
      return "periodic";
    case GenerationRecord::Source::unmountSave:
      return "unmountSave";
    case GenerationRecord::Source::folder:
      break;
  }
  return "folder";
}

// Tries each listed case and compares its word with the text. An enumerator left out of the array
// cannot be read back, even though write() can store it, so kSources and kKept must grow with
// their enums.
template <class Enum, std::size_t N>
Enum enumFrom(const std::string& text, const Enum (&cases)[N], const char* (*name)(Enum)) {
  for (Enum e : cases) {
    if (text == name(e)) return e;
  }
  throw Unreadable{};
}

// A name as JSON can hold it: bytes that are not UTF-8 become "?". The
// record is for reading; its paths are never acted on.
std::string printable(const std::string& path) {
  if (unicode::isValidUtf8(path)) return path;
  std::string out;
  for (unsigned char c : path) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

const char* keptText(BusyFile::Kept kept) {
  switch (kept) {
    case BusyFile::Kept::later:
      return "later";
    case BusyFile::Kept::lastSave:
      return "lastSave";
    case BusyFile::Kept::whileChanging:
      break;
  }
  return "whileChanging";
}

std::optional<GenerationRecord> GenerationRecordStore::read(const Volume& volume,
                                                            const fs::path& file) const {
  using Source = GenerationRecord::Source;
  using Kept = BusyFile::Kept;
  static const Source kSources[] = {Source::periodic, Source::unmountSave, Source::folder};
  static const Kept kKept[] = {Kept::later, Kept::lastSave, Kept::whileChanging};
  try {
    const json j = json::parse(readFile(file));
    if (j.at("volumeID").get<std::string>() != volume.id().text()) return std::nullopt;
    GenerationRecord record;
    record.folder.device = j.at("folder").at("device").get<dev_t>();
    record.folder.inode = j.at("folder").at("inode").get<ino_t>();
    record.source = enumFrom(j.at("source").get<std::string>(), kSources, sourceText);
    const auto date = parseInternetDate(j.at("contentAsOf").get<std::string>());
    if (!date) throw Unreadable{};
    record.contentAsOf = *date;
    for (const json& busy : j.at("busyFiles")) {
      record.busyFiles.push_back({busy.at("path").get<std::string>(),
                                  enumFrom(busy.at("kept").get<std::string>(), kKept, keptText)});
    }
    return record;
  } catch (const Unreadable&) {
  } catch (const json::exception&) {
  } catch (const SystemError&) {
  }
  // A partly filled record is dropped here, so the caller gets a full record or none.
  return std::nullopt;
}

void GenerationRecordStore::write(const Volume& volume, const GenerationRecord& record,
                                  const fs::path& file) const {
  // Starts as an array so that no busy files are written as [] and not as null.
  json busy = json::array();
  for (const BusyFile& b : record.busyFiles) {
    busy.push_back({{"path", printable(b.path)}, {"kept", keptText(b.kept)}});
  }
  const json j = {{"schemaVersion", 1},
                  {"volumeID", volume.id().text()},
                  {"volumeName", volume.displayName()},
                  {"folder", {{"device", record.folder.device}, {"inode", record.folder.inode}}},
                  {"source", sourceText(record.source)},
                  {"contentAsOf", formatInternetDate(record.contentAsOf)},
                  {"busyFiles", busy}};
  writeFileAtomically(file, toJSONText(j));
}

}  // namespace kelvane
