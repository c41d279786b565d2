// The registry: every registered volume, in one JSON file.
//
// File: <directoryPath>/registry.json, written pretty-printed with keys sorted
// at every level and "/" written as "\/":
//
//   {
//     "version": 1,
//     "volumes": [ <volume record, see volume_json.h>, ... ]
//   }
//
// Both keys are required when reading; the version is read and not compared,
// so a file of any version whose records decode is accepted. One bad record
// fails the whole file. The order of "volumes" is the registry order: the
// order of `list` and of reference matching; new volumes go at the end.
//
// "volumes.json" in the same folder is an older file name: never read, and
// deleted after every successful save.
//
// No cache: every load reads the file, every save rewrites it atomically.
// This class takes no lock; commands that change the registry hold
// <directoryPath>/registry.lock from their load to their save
// (cli/command_locks.h), so that no change is lost to another's save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/volume/registry_error.h"
#include "core/volume/volume.h"

namespace kelvane {

class VolumeRegistry {
 public:
  // Told about every failed load or save (operation "load" or "save", the
  // registry file's path) before the error is thrown. May be called from
  // whichever thread loads or saves.
  using ErrorReporter = std::function<void(const RegistryError&, const std::string& operation,
                                           const std::string& filePath)>;

  // The folder defaults to defaultDirectory().
  explicit VolumeRegistry(std::filesystem::path directoryPath = defaultDirectory(),
                          ErrorReporter errorReporter = nullptr);

  // AppSupportLocator::directoryPath(), computed once per process.
  static const std::filesystem::path& defaultDirectory();

  const std::filesystem::path& directoryPath() const { return directoryPath_; }
  const ErrorReporter& errorReporter() const { return errorReporter_; }
  std::filesystem::path filePath() const { return directoryPath_ / "registry.json"; }

  // The volumes in registry order; empty, silently, when there is no file.
  // Throws RegistryError::LoadFailed when the file cannot be read or decoded;
  // the file is left untouched.
  std::vector<Volume> load() const;
  // The same, and the file's format version (formatVersion when there is
  // no file). A newer one is read as this version knows it: what it does
  // not know is left out, so such a list must never be saved over it.
  struct Loaded {
    std::vector<Volume> volumes;
    std::int64_t version = formatVersion;
  };
  Loaded loadWithVersion() const;
  static constexpr std::int64_t formatVersion = 1;  // what save() writes

  // Writes the whole list, creating the folder (and its parents) when
  // missing. Throws RegistryError::SaveFailed; the old file is then intact.
  void save(const std::vector<Volume>& volumes) const;

 private:
  [[noreturn]] void fail(RegistryError error, const std::string& operation) const;

  std::filesystem::path directoryPath_;
  ErrorReporter errorReporter_;
};

}  // namespace kelvane
