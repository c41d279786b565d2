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

template <class Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (lookup(&entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr || *result->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(result->pw_dir);
}

}  // namespace

std::optional<std::string> homeDirectory() {
  if (auto home = nonEmptyEnv("HOME")) return home;
  return passwdHome([](passwd* e, char* b, std::size_t n, passwd** r) {
    return getpwuid_r(getuid(), e, b, n, r);
  });
}

std::optional<std::string> homeDirectoryOf(const std::string& user) {
  return passwdHome([&](passwd* e, char* b, std::size_t n, passwd** r) {
    return getpwnam_r(user.c_str(), e, b, n, r);
  });
}

std::optional<std::string> homeDirectoryOfUser(uid_t uid) {
  return passwdHome([&](passwd* e, char* b, std::size_t n, passwd** r) {
    return getpwuid_r(uid, e, b, n, r);
  });
}

std::optional<std::filesystem::path> applicationDataDirectory() {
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
  auto cwd = std::filesystem::current_path(error);
  return error ? std::string("/") : cwd.string();
}

}  // namespace kelvane::userfolders
