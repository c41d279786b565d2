#include "cli/other_owners.h"

#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/terminal.h"
#include "core/volume/app_support_locator.h"
#include "platform/atomic_file.h"
#include "platform/json_text.h"
#include "platform/system_error.h"
#include "platform/this_process.h"
#include "platform/user_folders.h"

namespace kelvane::cli {
namespace {

std::filesystem::path choicesFile() {
  return AppSupportLocator::directoryPath() / "other-owners.json";
}

// The owner `volume` may be over, as the file says; nullopt when none (or
// the file cannot be read: then nothing is allowed).
std::optional<uid_t> allowedOwner(const Volume& volume) {
  try {
    const nlohmann::json j = nlohmann::json::parse(readFile(choicesFile()));
    const nlohmann::json& owner = j.at("volumes").at(volume.id().text()).at("owner");
    if (owner.is_number_unsigned()) return owner.get<uid_t>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string userText(uid_t uid) {
  const std::optional<std::string> name = userfolders::userNameOf(uid);
  return name ? "user " + *name + " (uid " + std::to_string(uid) + ")"
              : "uid " + std::to_string(uid);
}

}  // namespace

std::optional<OtherOwner> otherOwnerOf(const std::filesystem::path& folder) {
  std::filesystem::path walked = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    walked /= part;
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0) return std::nullopt;
    if (info.st_uid != 0) return OtherOwner{walked, info.st_uid};
  }
  return std::nullopt;
}

void requireOwnFolder(const std::filesystem::path& folder, const std::optional<Volume>& volume,
                      bool creating) {
  if (thisprocess::realUserId() != 0) return;
  const std::optional<OtherOwner> other = otherOwnerOf(folder);
  if (!other || (volume && allowedOwner(*volume) == other->owner)) return;
  const std::string who =
      userText(other->owner) + ", who could put anything into root's RAM disk there";
  const std::string why = other->folder == folder
                              ? "'" + folder.string() + "' belongs to " + who
                              : "'" + folder.string() + "' lies in '" + other->folder.string() +
                                    "', which belongs to " + who;
  if (creating) {
    failCommand(why + "; to mount over it all the same, give " + kAllowOtherOwnerFlag);
  }
  failCommand(why + "; nothing was mounted (a volume created with " +
              std::string(kAllowOtherOwnerFlag) + " for that user may be)");
}

void allowOtherOwner(const Volume& volume, uid_t owner) {
  nlohmann::json j = {{"version", 1}, {"volumes", nlohmann::json::object()}};
  try {
    nlohmann::json read = nlohmann::json::parse(readFile(choicesFile()));
    if (read.is_object() && read.value("volumes", nlohmann::json()).is_object()) j = read;
  } catch (const std::exception&) {
  }
  j["volumes"][volume.id().text()] = {{"owner", owner}};
  std::error_code ignored;
  std::filesystem::create_directories(choicesFile().parent_path(), ignored);
  writeFileAtomically(choicesFile(), toJSONText(j));
}

}  // namespace kelvane::cli
