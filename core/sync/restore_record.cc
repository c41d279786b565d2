/*
 * Writes, finds and removes the marker file of an unfinished restore. Failures to write or remove
 * are thrown, because callers decide by the file's presence.
 */
#include "core/sync/restore_record.h"

#include <nlohmann/json.hpp>

#include "core/system/internet_date.h"
#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/system_error.h"

namespace kelvane {

namespace fs = std::filesystem;

void RestoreRecordStore::write(const Volume& volume, const fs::path& file) const {
  std::error_code error;
  // Folders that already exist are no error here, so a second restore passes.
  fs::create_directories(file.parent_path(), error);
  if (error) throw errnoError(error.value(), "mkdir", file.parent_path().string());
  const nlohmann::json record = {{"schemaVersion", 1},
                                 {"volumeID", volume.id().text()},
                                 {"volumeName", volume.displayName()},
                                 {"startedAt", formatInternetDate(internetDateNow())}};
  writeFileAtomically(file, toJSONText(record));
}

bool RestoreRecordStore::exists(const fs::path& file) const {
  std::error_code error;
  // symlink_status looks at the entry itself, so a symbolic link whose target is gone still counts
  // as present.
  return fs::exists(fs::symlink_status(file, error));
}

void RestoreRecordStore::clear(const fs::path& file) const {
  std::error_code error;
  fs::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw errnoError(error.value(), "remove", file.string());
  }
}

}  // namespace kelvane
