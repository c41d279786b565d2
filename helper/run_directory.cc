#include "helper/run_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "helper/helper_log.h"
#include "platform/system_error.h"

namespace kelvane::helper {
namespace {

// Only root can rename in it: root's, and writable by others only when
// sticky (then a user renames only what is theirs).
void requireRootsToRenameIn(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throw errnoError(errno, "stat", folder);
  const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (othersWrite && !(info.st_mode & S_ISVTX))) {
    throw errnoError(EPERM, "a folder others may rename in", folder);
  }
}

// The access list "user::rwx user:<uid>:--x group::--- mask::--x
// other::---" in the kernel's xattr form (<linux/posix_acl_xattr.h>).
std::vector<unsigned char> passThroughFor(uid_t uid) {
  struct Entry {
    std::uint16_t tag, permissions;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = static_cast<std::uint32_t>(-1);
  const std::uint32_t version = 2;
  const Entry entries[] = {
      {0x01, 7, kNoId},  // ACL_USER_OBJ
      {0x02, 1, uid},    // ACL_USER
      {0x04, 0, kNoId},  // ACL_GROUP_OBJ
      {0x10, 1, kNoId},  // ACL_MASK
      {0x20, 0, kNoId},  // ACL_OTHER
  };
  std::vector<unsigned char> bytes(sizeof version + sizeof entries);
  std::memcpy(bytes.data(), &version, sizeof version);
  std::memcpy(bytes.data() + sizeof version, entries, sizeof entries);
  return bytes;
}

bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

}  // namespace

UniqueFd rootFolder(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw errnoError(errno, "mkdir", path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw errnoError(errno == ELOOP ? EPERM : errno, "open", path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw errnoError(errno, "stat", path);
  if (info.st_uid != 0) throw errnoError(EPERM, "a folder of another user's", path);
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    throw errnoError(errno, "chmod", path);
  }
  return fd;
}

RunDirectory::RunDirectory(std::filesystem::path root) : root_(std::move(root)) {
  if (!root_.is_absolute()) throw errnoError(EINVAL, "a run directory", root_);
  for (std::filesystem::path above = root_.parent_path();; above = above.parent_path()) {
    requireRootsToRenameIn(above);
    if (above == above.root_path()) break;
  }
  rootFolder(root_, 0755);
  rootFolder(ledger(), 0700);
  rootFolder(root_ / "released", 0700);
  rootFolder(root_ / "covered", 0711);
}

std::filesystem::path RunDirectory::coveredFolders(uid_t uid) const {
  return root_ / "covered" / std::to_string(uid);
}

PinnedDirectory RunDirectory::attachPoint(uid_t uid, const std::string& name) const {
  if (!isPlainName(name)) throw errnoError(EINVAL, "an attach point", name);
  const std::filesystem::path mine = coveredFolders(uid);
  const UniqueFd folder = rootFolder(mine, 0700);
  const std::vector<unsigned char> list = passThroughFor(uid);
  if (::fsetxattr(folder.get(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
    if (errno != EOPNOTSUPP) throw errnoError(errno, "setxattr", mine);
    // Without access lists everyone may pass; the folder attached in it
    // keeps its own permissions, as it has on disk.
    if (::fchmod(folder.get(), 0711) != 0) throw errnoError(errno, "chmod", mine);
  }
  // Not checked here: something may be attached on it already.
  if (::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw errnoError(errno, "mkdir", mine / name);
  }
  return pinDirectory((mine / name).string(), /*createMissing=*/false);
}

int RunDirectory::removeEmptyAttachPoints() const {
  // Root's folders, in which no user may rename: safe to go through by
  // name. rmdir takes nothing that holds a file or has a mount on it.
  int removed = 0;
  std::error_code error;
  for (const auto& user : std::filesystem::directory_iterator(root_ / "covered", error)) {
    std::error_code inner;
    for (const auto& point : std::filesystem::directory_iterator(user.path(), inner)) {
      if (point.is_directory(inner) && !point.is_symlink(inner) &&
          ::rmdir(point.path().c_str()) == 0) {
        ++removed;
      }
    }
  }
  return removed;
}

}  // namespace kelvane::helper
