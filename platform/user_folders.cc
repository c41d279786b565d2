/*
 * Answers questions about users and their folders from two sources, the environment and the
 * password database. Database queries run through findEntry, which takes the actual getpw call as
 * a lambda; passwdField and passwdHome build on it to return one text field as an owned string.
 * The environment comes first where both apply, and an empty variable counts as unset.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelvane::userfolders {
namespace {

std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The password entry that `lookup` finds, kept in `entry` and `buffer`;
// nullptr when there is none.
template <class Lookup>
const passwd* findEntry(Lookup lookup, passwd& entry, std::vector<char>& buffer) {
  // sysconf gives -1 when the system names no limit, and 16384 bytes are used then.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd* result = nullptr;
  if (lookup(&entry, buffer.data(), buffer.size(), &result) != 0) return nullptr;
  // The entry's strings point into buffer, so the caller must keep both entry and buffer alive
  // while using the result.
  return result;
}

// One field of the password entry that `lookup` finds.
template <class Lookup>
std::optional<std::string> passwdField(Lookup lookup, char* passwd::*field) {
  passwd entry{};
  std::vector<char> buffer;
  const passwd* found = findEntry(lookup, entry, buffer);
  if (found == nullptr || found->*field == nullptr || *(found->*field) == '\0') {
    return std::nullopt;
  }
  // Copied out, because buffer is freed on return.
  return std::string(found->*field);
}

template <class Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
  return passwdField(lookup, &passwd::pw_dir);
}

}  // namespace

std::optional<std::string> homeDirectory() {
  if (auto home = nonEmptyEnv("HOME")) return home;
  return passwdHome([](passwd* e, char* b, std::size_t n, passwd** r) {
    // getuid names the real user, which can differ from the effective one in a set-uid process.
    return getpwuid_r(getuid(), e, b, n, r);
  });
}

std::optional<std::string> homeDirectoryOf(const std::string& user) {
  return passwdHome([&](passwd* e, char* b, std::size_t n, passwd** r) {
    return getpwnam_r(user.c_str(), e, b, n, r);
  });
}

std::optional<std::string> homeDirectoryOfUser(uid_t uid) {
  return passwdHome(
      [&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); });
}

std::optional<std::string> userNameOf(uid_t uid) {
  return passwdField(
      [&](passwd* e, char* b, std::size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
      &passwd::pw_name);
}

std::optional<uid_t> userIdOf(const std::string& user) {
  passwd entry{};
  std::vector<char> buffer;
  const passwd* found = findEntry([&](passwd* e, char* b, std::size_t n,
                                      passwd** r) { return getpwnam_r(user.c_str(), e, b, n, r); },
                                  entry, buffer);
  if (found == nullptr) return std::nullopt;
  // 0 is a genuine answer (root), so a missing user has to be nullopt and not a number.
  return found->pw_uid;
}

std::optional<std::filesystem::path> applicationDataDirectory() {
  // front() is valid because nonEmptyEnv never yields an empty string. A relative value such as
  // "data" falls through to the home folder.
  if (auto xdg = nonEmptyEnv("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  auto home = homeDirectory();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share";
}

std::filesystem::path temporaryDirectory() {
  if (auto tmp = nonEmptyEnv("TMPDIR"); tmp && tmp->front() == '/') return *tmp;
  return "/tmp";
}

std::string currentDirectory() {
  std::error_code error;
  // With an error_code this call does not throw on a failed lookup, for instance when the
  // directory has been deleted.
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string("/") : cwd.string();
}

}  // namespace kelvane::userfolders
