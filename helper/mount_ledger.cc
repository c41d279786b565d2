/*
 * Keeps one JSON file per mounted RAM disk, named after the mount's identity, and turns entries
 * into that text and back. put, find, remove and all take the same mutex, so calls through one
 * MountLedger never overlap on the files. Decoding is strict: text that lacks a key or has a value
 * of the wrong type yields no entry, and find also compares the identity inside the file with the
 * one asked for. isLive stands apart: it reads no record, but compares an entry with the kernel's
 * present mounts.
 */
#include "helper/mount_ledger.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "helper/helper_log.h"
#include "helper/run_directory.h"
#include "platform/atomic_file.h"
#include "platform/system_error.h"

namespace kelvane::helper {
namespace {

using nlohmann::json;

json identityJSON(const MountIdentity& mount) {
  return {{"mountID", mount.mountID}, {"unique", mount.unique}, {"device", mount.device}};
}

// A number that is none of these is no record of the helper's.
struct NotARecord {};

// Checks the type first because get would convert a negative or fractional number without
// complaint: -1 would become a huge id. A missing key throws json's own exception, and
// decodeLedgerEntry catches both.
std::uint64_t unsignedAt(const json& j, const char* key) {
  const json& value = j.at(key);
  if (!value.is_number_unsigned()) throw NotARecord{};
  return value.get<std::uint64_t>();
}

MountIdentity identityFrom(const json& j) {
  return {unsignedAt(j, "mountID"), j.at("unique").get<bool>(), unsignedAt(j, "device")};
}

}  // namespace

std::string encodeLedgerEntry(const LedgerEntry& entry) {
  json j = identityJSON(entry.mount);
  j["tableID"] = entry.tableID;
  j["owner"] = entry.owner;
  j["sizeBytes"] = entry.sizeBytes;
  j["mountPath"] = entry.mountPath;
  // An unknown folder is written as null, not left out, because decoding looks up the key with
  // at(), which throws when it is absent.
  j["covered"] = entry.covered
                     ? json{{"device", entry.covered->device}, {"inode", entry.covered->inode}}
                     : json(nullptr);
  if (entry.attachment) {
    json a = identityJSON(entry.attachment->mount);
    a["path"] = entry.attachment->path;
    j["attachment"] = a;
  } else {
    j["attachment"] = nullptr;
  }
  // Paths are a user's bytes: not always UTF-8.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<LedgerEntry> decodeLedgerEntry(const std::string& text) {
  try {
    const json j = json::parse(text);
    LedgerEntry entry;
    entry.mount = identityFrom(j);
    entry.tableID = unsignedAt(j, "tableID");
    const std::uint64_t owner = unsignedAt(j, "owner");
    // Checked before the cast, which would cut off the high bits: 4294967296 would turn into 0,
    // root's uid. The value (uid_t)-1 is refused as well, since system calls such as chown take it
    // to mean no uid.
    if (owner >= static_cast<uid_t>(-1)) return std::nullopt;
    entry.owner = static_cast<uid_t>(owner);
    entry.sizeBytes = unsignedAt(j, "sizeBytes");
    entry.mountPath = j.at("mountPath").get<std::string>();
    if (const json& c = j.at("covered"); !c.is_null()) {
      entry.covered = LedgerEntry::Folder{unsignedAt(c, "device"), unsignedAt(c, "inode")};
    }
    if (const json& a = j.at("attachment"); !a.is_null()) {
      entry.attachment = LedgerEntry::Attachment{identityFrom(a), a.at("path").get<std::string>()};
    }
    return entry;
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const NotARecord&) {
    return std::nullopt;
  }
}

MountLedger::MountLedger(std::filesystem::path directory) : directory_(std::move(directory)) {
  rootFolder(directory_, 0700);
}

std::filesystem::path MountLedger::fileOf(const MountIdentity& mount) const {
  // A unique id names the file alone, as 123.json. Other ids are given out again after an unmount,
  // so the device is added, as in 123-45.json.
  const std::string name = mount.unique
                               ? std::to_string(mount.mountID)
                               : std::to_string(mount.mountID) + "-" + std::to_string(mount.device);
  return directory_ / (name + ".json");
}

// The file name depends on the mount's identity alone, so putting an entry again for the same
// mount, say with a new size or attachment, replaces the earlier one.
void MountLedger::put(const LedgerEntry& entry) {
  const std::lock_guard<std::mutex> lock(mutex_);
  writeFileAtomically(fileOf(entry.mount), encodeLedgerEntry(entry));
}

std::optional<LedgerEntry> MountLedger::find(const MountIdentity& mount) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::filesystem::path file = fileOf(mount);
  std::string text;
  try {
    text = readFile(file);
  } catch (const SystemError& e) {
    if (e.code() != ENOENT)
      logError("cannot read the mount record " + file.string() + ": " + e.description());
    return std::nullopt;
  }
  std::optional<LedgerEntry> entry = decodeLedgerEntry(text);
  if (!entry) logError("the mount record " + file.string() + " cannot be read; ignored");
  // The name of a file with a unique id does not carry the device, so the identity recorded inside
  // decides whether this is the mount asked for.
  if (!entry || entry->mount != mount) return std::nullopt;
  return entry;
}

void MountLedger::remove(const MountIdentity& mount) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ignored;
  // With the error code passed, removing an entry that does not exist does nothing, and a failure
  // is not reported to the caller.
  std::filesystem::remove(fileOf(mount), ignored);
}

std::vector<LedgerEntry> MountLedger::all() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LedgerEntry> entries;
  std::error_code error;
  // A folder that cannot be opened gives an empty list here instead of an exception. Files that
  // cannot be read or decoded are left out without a log line, unlike in find.
  for (const auto& file : std::filesystem::directory_iterator(directory_, error)) {
    if (file.path().extension() != ".json") continue;
    try {
      if (auto entry = decodeLedgerEntry(readFile(file.path()))) entries.push_back(*entry);
    } catch (const SystemError&) {
    }
  }
  return entries;
}

bool MountLedger::isLive(const LedgerEntry& entry, const std::vector<MountEntry>& table) {
  // By the unique id where the kernel tells: the table leaves out a mount
  // that renames moved out of its parent mount's reach, and gives a gone
  // mount's number to a later one.
  if (const std::optional<MountNow> now = mountNow(entry.mount)) return now->mounted;
  // Without an answer from the kernel, number and device must both match: an entry with tableID
  // 678 on device 45 is not live because a later mount 678 is on device 46.
  for (const MountEntry& mount : table) {
    if (mount.id == entry.tableID && mount.device == entry.mount.device) return true;
  }
  return false;
}

}  // namespace kelvane::helper
