#include "platform/tree_modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/system_error.h"
#include "platform/tree_change.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace fs = std::filesystem;
using std::chrono::system_clock;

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

// The folder `name` in `folder`, when it is one on the same mount.
std::optional<FolderBeneath> childOnMount(const FolderBeneath& folder, const std::string& name,
                                          std::uint64_t mount) {
  auto child = folder.child(name);
  if (child && child->mountID() != mount) return std::nullopt;
  return child;
}

mode_t modeOf(const struct stat& source) {
  const mode_t bits = S_ISDIR(source.st_mode) ? copiedModeBits | S_ISGID : copiedModeBits;
  return source.st_mode & bits;
}

struct ModeWalk {
  const ModeCopy& how;
  const std::uint64_t mount;  // the destination's
  const bool asRoot = ::geteuid() == 0;
  const uid_t me = ::geteuid();

  // What an entry is to become, like `source`: its owner and mode; but in
  // a folder `closed` (others may rename in it), root's, with the owner's
  // bits alone.
  static uid_t ownerFor(const struct stat& source, bool closed) {
    return closed ? 0 : source.st_uid;
  }
  static gid_t groupFor(const struct stat& source, bool closed) {
    return closed ? 0 : source.st_gid;
  }
  static mode_t modeFor(const struct stat& source, bool closed) {
    return closed ? modeOf(source) & (S_ISVTX | S_IRWXU) : modeOf(source);
  }

  // Whether the caller may and should change `there` to be like `source`.
  bool changes(const struct stat& source, const struct stat& there, bool closed) const {
    const mode_t kind = there.st_mode & S_IFMT;
    if (!asRoot && there.st_uid != me) return false;
    if (asRoot && kind == S_IFREG && there.st_nlink > 1) return false;
    if (closed && there.st_uid != 0) return false;
    const bool owners = asRoot && (there.st_uid != ownerFor(source, closed) ||
                                   there.st_gid != groupFor(source, closed));
    const bool mode = kind != S_IFLNK && (there.st_mode & 07777) != modeFor(source, closed);
    return owners || mode;
  }

  // Whether, as root, someone else may rename entries in `folder`.
  bool othersRenameIn(const FolderBeneath& folder) const {
    if (!asRoot) return false;
    struct stat status {};
    if (::fstat(folder.fd(), &status) != 0) {
      throw errnoError(errno, "lstat", folder.path().string());
    }
    return status.st_uid != 0 ||
           ((status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX));
  }

  // `source`, or the reference's entry at `path` when it is the same: one
  // of root's own closed copies (root's, with no other name), as the last
  // save left it. What another user put in its place is hers, and gives
  // its own.
  struct stat modelFor(const struct stat& source, const std::string& path) const {
    if (!how.sameEntriesFrom || source.st_uid != 0) return source;
    if (S_ISREG(source.st_mode) && source.st_nlink != 1) return source;
    const auto same = how.sameEntriesFrom->statusBelow(path);
    if (same && (same->st_mode & S_IFMT) == (source.st_mode & S_IFMT) &&
        (S_ISDIR(source.st_mode) ||
         (same->st_size == source.st_size && same->st_mtim.tv_sec == source.st_mtim.tv_sec &&
          same->st_mtim.tv_nsec == source.st_mtim.tv_nsec))) {
      return *same;
    }
    return source;
  }

  void below(const FolderBeneath& from, const FolderBeneath& to, const std::string& prefix) const {
    const bool closed = othersRenameIn(to);
    for (const std::string& name : from.names()) {
      if (how.leftOut && how.leftOut(name)) continue;
      const auto source = from.status(name);
      if (!source) continue;
      const mode_t kind = source->st_mode & S_IFMT;
      if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) continue;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (kind == S_IFDIR) {
        const auto toChild = childOnMount(to, name, mount);
        if (!toChild) continue;  // none, or another mount's
        if (const auto fromChild = from.child(name)) below(*fromChild, *toChild, path);
      }
      if (how.unchangedSince && ctimeOf(*source) >= *how.unchangedSince) continue;
      const struct stat model = modelFor(*source, path);
      const auto there = to.status(name);
      if (!there || (there->st_mode & S_IFMT) != kind || !changes(model, *there, closed)) {
        continue;
      }
      if (how.keep && how.keep(path)) continue;
      struct stat now {};
      const auto entry = openEntry(to, name, kind, now);
      if (!entry || !changes(model, now, closed)) continue;
      const fs::path shown = to.path() / name;
      const uid_t owner = ownerFor(model, closed);
      const gid_t group = groupFor(model, closed);
      if (asRoot && (now.st_uid != owner || now.st_gid != group) &&
          ::fchownat(entry->get(), "", owner, group, AT_EMPTY_PATH) != 0) {
        throw errnoError(errno, "chown", shown.string());
      }
      if (kind != S_IFLNK) changeMode(*entry, modeFor(model, closed), shown);
    }
  }
};

struct OpeningWalk {
  const OpeningUp& how;
  const std::uint64_t mount;  // the destination's
  const uid_t me = ::geteuid();
  OpenedUp opened;

  void below(const std::optional<FolderBeneath>& from, const FolderBeneath& to,
             const std::string& prefix) {
    for (const std::string& name : to.names()) {
      if (how.leftOut && how.leftOut(name)) continue;
      const auto status = to.status(name);
      if (!status) continue;
      const mode_t kind = status->st_mode & S_IFMT;
      const auto source = from ? from->status(name) : std::nullopt;
      const bool counterpart = source && (source->st_mode & S_IFMT) == kind;
      const bool folder = kind == S_IFDIR && (counterpart || how.foldersWithoutCounterpart);
      const bool file = kind == S_IFREG && counterpart && how.files && status->st_nlink == 1;
      if (!folder && !file) continue;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      const mode_t needed = folder ? S_IRWXU : S_IRUSR | S_IWUSR;
      if (status->st_uid == me && (status->st_mode & needed) != needed) {
        struct stat now {};
        const auto entry = openEntry(to, name, kind, now);
        if (entry && now.st_uid == me && (folder || now.st_nlink == 1)) {
          changeMode(*entry, (now.st_mode & 07777) | needed, to.path() / name);
          opened.emplace_back(path, now.st_mode & 07777);
        }
      }
      if (folder) {
        if (const auto child = childOnMount(to, name, mount)) {
          below(counterpart ? from->child(name) : std::nullopt, *child, path);
        }
      }
    }
  }
};

}  // namespace

void changeMode(const UniqueFd& entry, mode_t mode, const fs::path& shown) {
  // There is no fchmod for an O_PATH descriptor, but its name in /proc
  // leads to the entry itself.
  const std::string name = "/proc/self/fd/" + std::to_string(entry.get());
  if (::chmod(name.c_str(), mode) != 0) throw errnoError(errno, "chmod", shown.string());
}

void copyModes(const FolderBeneath& from, const FolderBeneath& to, const ModeCopy& how) {
  ModeWalk{how, to.mountID()}.below(from, to, "");
}

OpenedUp openUpModes(const FolderBeneath& from, const FolderBeneath& to, const OpeningUp& how) {
  if (::geteuid() == 0) return {};
  OpeningWalk walk{how, to.mountID(), ::geteuid(), {}};
  walk.below(from, to, "");
  return std::move(walk.opened);
}

void putBackModes(const FolderBeneath& to, const OpenedUp& opened) {
  // Deepest first: a folder closed again may close the way to its content.
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    const UniqueFd entry = to.entryBelow(it->first);
    struct stat status {};
    if (!entry || ::fstat(entry.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))) {
      continue;
    }
    changeMode(entry, it->second, to.path() / it->first);
  }
}

}  // namespace kelvane
