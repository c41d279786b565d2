#include "platform/tree_modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/system_error.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// The entry `name` in `folder`, opened as itself (O_PATH, so that opening
// it does nothing to a device or a pipe), when it is still of `kind`.
std::optional<UniqueFd> openEntry(const FolderBeneath& folder, const std::string& name, mode_t kind,
                                  struct stat& status) {
  UniqueFd entry(::openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) {
    if (errno == ENOENT) return std::nullopt;
    throw errnoError(errno, "open", (folder.path() / name).string());
  }
  if (::fstat(entry.get(), &status) != 0) {
    throw errnoError(errno, "lstat", (folder.path() / name).string());
  }
  if ((status.st_mode & S_IFMT) != kind) return std::nullopt;
  return entry;
}

// chmod of what `entry` (O_PATH) is: there is no fchmod for such a
// descriptor, but its name in /proc leads to the entry itself.
void changeMode(const UniqueFd& entry, mode_t mode, const fs::path& shown) {
  const std::string name = "/proc/self/fd/" + std::to_string(entry.get());
  if (::chmod(name.c_str(), mode) != 0) throw errnoError(errno, "chmod", shown.string());
}

struct ModeWalk {
  const ModeCopy& how;
  const bool asRoot = ::geteuid() == 0;
  const uid_t me = ::geteuid();

  // Whether the caller may and should change `there` to be like `source`.
  bool changes(const struct stat& source, const struct stat& there) const {
    const mode_t kind = there.st_mode & S_IFMT;
    if (!asRoot && there.st_uid != me) return false;
    if (asRoot && kind == S_IFREG && there.st_nlink > 1) return false;
    const bool owners = asRoot && (there.st_uid != source.st_uid || there.st_gid != source.st_gid);
    const bool mode =
        kind != S_IFLNK && (there.st_mode & 07777) != (source.st_mode & copiedModeBits);
    return owners || mode;
  }

  void below(const FolderBeneath& from, const FolderBeneath& to, const std::string& prefix) const {
    for (const std::string& name : from.names()) {
      if (how.leftOut && how.leftOut(name)) continue;
      const auto source = from.status(name);
      if (!source) continue;
      const mode_t kind = source->st_mode & S_IFMT;
      if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) continue;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (kind == S_IFDIR) {
        const auto fromChild = from.child(name);
        const auto toChild = fromChild ? to.child(name) : std::nullopt;
        if (toChild) below(*fromChild, *toChild, path);
      }
      const auto there = to.status(name);
      if (!there || (there->st_mode & S_IFMT) != kind || !changes(*source, *there)) continue;
      if (how.keep && how.keep(path)) continue;
      struct stat now {};
      const auto entry = openEntry(to, name, kind, now);
      if (!entry || !changes(*source, now)) continue;
      const fs::path shown = to.path() / name;
      if (asRoot && (now.st_uid != source->st_uid || now.st_gid != source->st_gid) &&
          ::fchownat(entry->get(), "", source->st_uid, source->st_gid, AT_EMPTY_PATH) != 0) {
        throw errnoError(errno, "chown", shown.string());
      }
      if (kind != S_IFLNK) changeMode(*entry, source->st_mode & copiedModeBits, shown);
    }
  }
};

void openUpBelow(const FolderBeneath& folder,
                 const std::function<bool(std::string_view name)>& leftOut, uid_t me) {
  for (const std::string& name : folder.names()) {
    if (leftOut && leftOut(name)) continue;
    const auto status = folder.status(name);
    if (!status || status->st_uid != me) continue;
    const mode_t kind = status->st_mode & S_IFMT;
    const mode_t needed = kind == S_IFDIR ? S_IRWXU : S_IRUSR | S_IWUSR;
    if ((kind == S_IFDIR || kind == S_IFREG) && (status->st_mode & needed) != needed) {
      struct stat now {};
      if (const auto entry = openEntry(folder, name, kind, now); entry && now.st_uid == me) {
        changeMode(*entry, (now.st_mode & 07777) | needed, folder.path() / name);
      }
    }
    if (kind == S_IFDIR) {
      if (const auto child = folder.child(name)) openUpBelow(*child, leftOut, me);
    }
  }
}

}  // namespace

void copyModes(const FolderBeneath& from, const FolderBeneath& to, const ModeCopy& how) {
  ModeWalk{how}.below(from, to, "");
}

void openUpModes(const FolderBeneath& root,
                 const std::function<bool(std::string_view name)>& leftOut) {
  if (::geteuid() == 0) return;
  openUpBelow(root, leftOut, ::geteuid());
}

}  // namespace kelvane
