#include "cli/other_owners.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/terminal.h"
#include "core/volume/app_support_locator.h"
#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/mount_system.h"
#include "platform/system_error.h"
#include "platform/this_process.h"
#include "platform/user_folders.h"

namespace kelvane::cli {
namespace {

std::filesystem::path choicesFile() {
  return AppSupportLocator::directoryPath() / "other-owners.json";
}

// Who `volume` may be over, as the file says; nullopt when no one (or the
// file cannot be read: then nothing is allowed).
std::optional<std::string> allowedKey(const Volume& volume) {
  try {
    const nlohmann::json j = nlohmann::json::parse(readFile(choicesFile()));
    const nlohmann::json& allowed = j.at("volumes").at(volume.id().text()).at("allowed");
    if (allowed.is_string()) return allowed.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string userText(uid_t uid) {
  const std::optional<std::string> name = userfolders::userNameOf(uid);
  return name ? "user " + *name + " (uid " + std::to_string(uid) + ")"
              : "uid " + std::to_string(uid);
}

std::string groupText(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr
             ? "group " + std::string(entry->gr_name) + " (gid " + std::to_string(gid) + ")"
             : "gid " + std::to_string(gid);
}

}  // namespace

void makeMissingFolders(const std::filesystem::path& folder) {
  try {
    // One component at a time, never through a link: a link on the way
    // stops it, and the look that follows names it.
    pinDirectory(folder.string(), /*createMissing=*/true);
  } catch (const SystemError&) {
  }
}

std::optional<OtherOwner> otherOwnerOf(const std::filesystem::path& folder) {
  const std::string could = ", who could put anything into root's RAM disk there";
  std::filesystem::path walked = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    walked /= part;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return OtherOwner{walked, "unknown",
                        "cannot be looked at (" + errnoError(errno, "stat", walked).description() +
                            "): anyone might control it"};
    }
    // The helper mounts through no link, and what one leads to is another
    // folder's business: nothing is made through it.
    if (S_ISLNK(info.st_mode)) {
      return OtherOwner{walked, "unknown",
                        "is a symbolic link, which a RAM disk is never mounted through"};
    }
    if (info.st_uid != 0) {
      return OtherOwner{walked, "uid:" + std::to_string(info.st_uid),
                        "belongs to " + userText(info.st_uid) + could};
    }
    if (!S_ISDIR(info.st_mode)) continue;
    if (::lgetxattr(walked.c_str(), "system.posix_acl_access", nullptr, 0) > 0) {
      return OtherOwner{walked, "acl",
                        "has an access list, by which others may write in it" + could};
    }
    // In a sticky folder an entry is renamed only by whoever owns it.
    if (info.st_mode & S_ISVTX) continue;
    if (info.st_mode & S_IWOTH) {
      return OtherOwner{walked, "everyone", "may be written by every user" + could};
    }
    if (info.st_mode & S_IWGRP) {
      return OtherOwner{walked, "gid:" + std::to_string(info.st_gid),
                        "may be written by the members of " + groupText(info.st_gid) + could};
    }
  }
  return std::nullopt;
}

namespace {

void requireCallersFolder(const std::filesystem::path& folder, bool creating) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return;  // made by the helper, or its failure
  const std::string outcome = creating ? "nothing was created" : "nothing was mounted";
  if (S_ISLNK(info.st_mode)) {
    failCommand("'" + folder.string() +
                "' is a symbolic link, which a RAM disk is never mounted through; " + outcome);
  }
  if (info.st_uid != thisprocess::effectiveUserId()) {
    failCommand("'" + folder.string() + "' belongs to " + userText(info.st_uid) + ", not to you; " +
                outcome);
  }
}

}  // namespace

void requireOwnFolder(const std::filesystem::path& folder, const std::optional<Volume>& volume,
                      bool creating) {
  if (thisprocess::realUserId() != 0) {
    requireCallersFolder(folder, creating);
    return;
  }
  // A missing folder is made here, as root, and then looked at: in a
  // folder where others may make it too, it is theirs if they were first.
  if (!creating) makeMissingFolders(folder);
  const std::optional<OtherOwner> other = otherOwnerOf(folder);
  const bool allowable = other && other->key != "unknown";
  if (!other || (volume && allowable && allowedKey(*volume) == other->key)) return;
  const std::string why = other->folder == folder
                              ? "'" + folder.string() + "' " + other->clause
                              : "'" + folder.string() + "' lies in '" + other->folder.string() +
                                    "', which " + other->clause;
  if (creating) {
    failCommand(why + (allowable ? "; to mount over it all the same, give " +
                                       std::string(kAllowOtherOwnerFlag)
                                 : "; nothing was created"));
  }
  failCommand(why + "; nothing was mounted" +
              (allowable ? " (a volume created with " + std::string(kAllowOtherOwnerFlag) +
                               " for them may be)"
                         : ""));
}

void allowOtherOwner(const Volume& volume, const OtherOwner& other) {
  nlohmann::json j = {{"version", 1}, {"volumes", nlohmann::json::object()}};
  try {
    nlohmann::json read = nlohmann::json::parse(readFile(choicesFile()));
    if (read.is_object() && read.value("volumes", nlohmann::json()).is_object()) j = read;
  } catch (const std::exception&) {
  }
  j["volumes"][volume.id().text()] = {{"allowed", other.key}};
  std::error_code ignored;
  std::filesystem::create_directories(choicesFile().parent_path(), ignored);
  writeFileAtomically(choicesFile(), toJSONText(j));
}

}  // namespace kelvane::cli
