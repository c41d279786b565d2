#include "platform/tree_modes.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/system_error.h"
#include "platform/tree_change.h"
#include "platform/tree_removal.h"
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

// The folder at `path` ("a/b") below `root`, through real folders only.
std::optional<FolderBeneath> folderBelow(const FolderBeneath& root, const std::string& path) {
  std::optional<FolderBeneath> at = root;
  std::size_t start = 0;
  while (at && start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    at = at->child(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at;
}

bool sameTimes(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The regular file `name` in `folder`, open for reading; invalid when it is
// none. Opening it never blocks.
UniqueFd openFileIn(const FolderBeneath& folder, const std::string& name) {
  UniqueFd file(
      ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return file;
}

// Whether the file `name` in `folder` and the one at `path` below
// `reference` hold the same bytes.
bool sameBytes(const FolderBeneath& folder, const std::string& name, const FolderBeneath& reference,
               const std::string& path) {
  const UniqueFd a = openFileIn(folder, name);
  const auto slash = path.rfind('/');
  const auto parent = slash == std::string::npos ? std::optional<FolderBeneath>(reference)
                                                 : folderBelow(reference, path.substr(0, slash));
  if (!a || !parent) return false;
  const UniqueFd b = openFileIn(*parent, path.substr(slash == std::string::npos ? 0 : slash + 1));
  if (!b) return false;
  std::vector<char> x(65536), y(65536);
  for (;;) {
    const ssize_t n = ::read(a.get(), x.data(), x.size());
    if (n < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(b.get(), y.data() + got, static_cast<std::size_t>(n) - got);
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (n == 0) return ::read(b.get(), y.data(), 1) == 0;
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
  }
}

// Whether two trees hold the same names, kinds and files throughout (the
// same bytes, size and modification time), and their links the same
// targets.
bool sameTree(const FolderBeneath& a, const FolderBeneath& b) {
  auto names = a.names();
  auto others = b.names();
  std::sort(names.begin(), names.end());
  std::sort(others.begin(), others.end());
  if (names != others) return false;
  for (const std::string& name : names) {
    const auto x = a.status(name), y = b.status(name);
    if (!x || !y || (x->st_mode & S_IFMT) != (y->st_mode & S_IFMT)) return false;
    if (S_ISREG(x->st_mode) && (!sameTimes(*x, *y) || !sameBytes(a, name, b, name))) {
      return false;
    }
    if (S_ISLNK(x->st_mode)) {
      char p[PATH_MAX], q[PATH_MAX];
      const ssize_t n = ::readlinkat(a.fd(), name.c_str(), p, sizeof p);
      const ssize_t m = ::readlinkat(b.fd(), name.c_str(), q, sizeof q);
      if (n < 0 || n != m || std::memcmp(p, q, static_cast<std::size_t>(n)) != 0) return false;
    }
    if (S_ISDIR(x->st_mode)) {
      const auto c = a.child(name), d = b.child(name);
      if (!c || !d || !sameTree(*c, *d)) return false;
    }
  }
  return true;
}

struct ModeWalk {
  const ModeCopy& how;
  const std::uint64_t mount;  // the destination's
  // Whether anyone but root may reach the destination where it is (see
  // ModeCopy::destinationPrivate).
  const bool destinationReachable;
  // Whether there is a reference at all: before the first copy into it
  // (a volume's first mount) nothing in the source can be one of its
  // closed copies. Once there, even empty, it is the whole truth: an
  // empty last save does not make her stash of closed copies root's.
  const bool referenceHolds = how.sameEntriesFrom != nullptr;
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

  // `source`, or the reference's entry at `path` when it is the very same:
  // one of root's closed copies (root's, with no other name), as the last
  // save left it, where the source lies in a folder others may rename in.
  // She may rename root's copies in her folder, and give her own files any
  // size and time (files written together often have the same one), so a
  // name, a size and a time prove nothing: the content does, a file's
  // bytes, a folder's whole tree of names, kinds and bytes. An entry that
  // holds just what the reference holds shows, and gives, nothing that the
  // reference's owner did not have already.
  //
  // Below a folder found to be the very same (`matched`), every entry is the
  // reference's: root's closed copy of her folder holds closed copies of her
  // files, root's now, which are hers in the reference.
  struct stat modelFor(const FolderBeneath& from, const std::string& name,
                       const struct stat& source, const std::string& path, bool matched,
                       bool& unclaimed) const {
    unclaimed = false;
    if (matched && how.sameEntriesFrom) {
      const auto same = how.sameEntriesFrom->statusBelow(path);
      return same && (same->st_mode & S_IFMT) == (source.st_mode & S_IFMT) ? *same : source;
    }
    if (!how.sameEntriesFrom || source.st_uid != 0 || !othersRenameIn(from)) return source;
    // Root's there, and not shown to be the very same as saved: one of
    // root's closed copies she renamed (of root's file, or of hers).
    unclaimed = true;
    const auto same = how.sameEntriesFrom->statusBelow(path);
    if (!same || (same->st_mode & S_IFMT) != (source.st_mode & S_IFMT)) return source;
    if (S_ISREG(source.st_mode)) {
      if (source.st_nlink != 1 || same->st_nlink != 1 || !sameTimes(source, *same) ||
          !sameBytes(from, name, *how.sameEntriesFrom, path)) {
        return source;
      }
    } else if (S_ISDIR(source.st_mode)) {
      const auto mine = from.child(name);
      const auto theirs = folderBelow(*how.sameEntriesFrom, path);
      if (!mine || !theirs || !sameTree(*mine, *theirs)) return source;
    } else {
      return source;
    }
    unclaimed = false;
    return *same;
  }

  // The owner and group `source` has now, for the entry `name` in `to`
  // (of `kind`), unless it has them, or is a file with other names.
  void giveOwnerOfNow(const FolderBeneath& to, const std::string& name, mode_t kind,
                      const struct stat& source) const {
    struct stat now {};
    const auto entry = openEntry(to, name, kind, now);
    if (!entry || (kind == S_IFREG && now.st_nlink > 1)) return;
    if (now.st_uid == source.st_uid && now.st_gid == source.st_gid) return;
    if (::fchownat(entry->get(), "", source.st_uid, source.st_gid, AT_EMPTY_PATH) != 0) {
      throw errnoError(errno, "chown", (to.path() / name).string());
    }
  }

  // Whether the status of `source` changed since the copy began.
  bool changedSince(const struct stat& source) const {
    return how.unchangedSince && ctimeOf(source) >= *how.unchangedSince;
  }

  // Whether the copy of `name` in `to` may be kept although what it was
  // copied from may not be what is at its name now: a file whose bytes
  // are the very same as the source's are now, or a folder (whose entries
  // are looked at in turn). Where someone else may rename, she may have
  // exchanged her file for root's while the copy read it, and back: the
  // copy then holds root's bytes under her name, and would become hers.
  static bool copyStillHolds(const FolderBeneath& from, const FolderBeneath& to,
                             const std::string& name, mode_t kind) {
    return kind == S_IFDIR || (kind == S_IFREG && sameBytes(from, name, to, name));
  }

  // `distrusted`: a folder above changed while the copy read it, in a
  // folder others may rename in, so what it held may have been another's.
  // `matched`: a folder above is the very same as the reference's.
  void below(const FolderBeneath& from, const FolderBeneath& to, const std::string& prefix,
             bool distrusted = false, bool matched = false) const {
    if (how.unsettled) {
      // An entry renamed, made or removed in this folder meanwhile (the
      // folder's own status changes then) may have put anything at any of
      // its names while the copy read them: none of what it holds is known.
      struct stat self {};
      if (::fstat(from.fd(), &self) != 0) throw errnoError(errno, "lstat", from.path().string());
      if (changedSince(self)) {
        how.unsettled->push_back(prefix);
        return;
      }
    }
    const bool closed = destinationReachable && othersRenameIn(to);
    const bool othersRename = othersRenameIn(from);
    for (const std::string& name : from.names()) {
      if (how.leftOut && how.leftOut(name)) continue;
      const auto source = from.status(name);
      if (!source) continue;
      const mode_t kind = source->st_mode & S_IFMT;
      if (kind != S_IFDIR && kind != S_IFREG && kind != S_IFLNK) continue;
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (asRoot && how.leaveWhereOthersRename && othersRename) continue;
      // As root, where someone else may rename: what changed while the copy
      // read it, or lies in a folder that did, stays only if it still holds
      // what its source holds now; else it goes, and the next copy (a
      // save's next pass, or the next save) makes it again from what is
      // there then.
      const bool changed = changedSince(*source);
      const bool inDoubt = asRoot && how.replaceInDoubt && !how.unsettled &&
                           (distrusted || (changed && othersRename));
      if (inDoubt && !copyStillHolds(from, to, name, kind)) {
        if (to.status(name) && !(how.keep && how.keep(path))) {
          removeTreeAt(to.fd(), name, to.path() / name);
        }
        continue;
      }
      bool unclaimed = false;
      std::optional<struct stat> model;
      if (!changed) model = modelFor(from, name, *source, path, matched, unclaimed);
      if (kind == S_IFDIR) {
        const auto toChild = childOnMount(to, name, mount);
        if (!toChild) continue;  // none, or another mount's
        // A folder that is the very same as the reference's: so is all in it.
        const bool same = matched || (model && how.sameEntriesFrom && !unclaimed &&
                                      source->st_uid == 0 && othersRename);
        if (const auto fromChild = from.child(name)) {
          below(*fromChild, *toChild, path, inDoubt, same);
        }
      }
      // What changed while the copy read it may not be what is at its
      // name now: its mode stays as the copy made it (closed, or as an
      // earlier copy left it), but as root it takes the owner the source
      // has now, so that nobody's bytes become another's (rclone made it
      // root's).
      if (changed && how.unsettled) {
        if (kind != S_IFDIR) how.unsettled->push_back(path);
        continue;
      }
      if (changed) {
        if (asRoot && !closed) giveOwnerOfNow(to, name, kind, *source);
        continue;
      }
      if (unclaimed && how.unclaimed && referenceHolds) {
        how.unclaimed->push_back(path);
        continue;
      }
      const auto there = to.status(name);
      if (!there || (there->st_mode & S_IFMT) != kind || !changes(*model, *there, closed)) {
        continue;
      }
      if (how.keep && how.keep(path)) continue;
      struct stat now {};
      const auto entry = openEntry(to, name, kind, now);
      if (!entry || !changes(*model, now, closed)) continue;
      const fs::path shown = to.path() / name;
      const uid_t owner = ownerFor(*model, closed);
      const gid_t group = groupFor(*model, closed);
      if (asRoot && (now.st_uid != owner || now.st_gid != group) &&
          ::fchownat(entry->get(), "", owner, group, AT_EMPTY_PATH) != 0) {
        throw errnoError(errno, "chown", shown.string());
      }
      if (kind != S_IFLNK) changeMode(*entry, modeFor(*model, closed), shown);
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
  ModeWalk{how, to.mountID(), !how.destinationPrivate}.below(from, to, "");
}

namespace {

// All that `folder` (at `prefix`) holds but what `keep` names, and what is
// not kept in the folders it keeps.
void emptyBut(const FolderBeneath& folder, const std::string& prefix,
              const std::function<bool(const std::string&)>& keep) {
  for (const std::string& name : folder.names()) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (keep && keep(path)) {
      if (const auto child = folder.child(name)) emptyBut(*child, path, keep);
      continue;
    }
    removeTreeAt(folder.fd(), name, folder.path() / name);
  }
}

}  // namespace

namespace {

// The entry at `path` below `to`, and all below it, unless `keep` names it.
void removeEntry(const FolderBeneath& to, const std::string& path,
                 const std::function<bool(const std::string&)>& keep) {
  if (keep && keep(path)) return;
  const auto slash = path.rfind('/');
  const auto parent = slash == std::string::npos ? std::optional<FolderBeneath>(to)
                                                 : folderBelow(to, path.substr(0, slash));
  if (!parent) return;
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  removeTreeAt(parent->fd(), name, parent->path() / name);
}

}  // namespace

void removeWhereOthersRename(const FolderBeneath& source, const FolderBeneath& copy,
                             const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const auto from =
        parent.empty() ? std::optional<FolderBeneath>(source) : folderBelow(source, parent);
    if (!from) continue;
    struct stat status {};
    if (::fstat(from->fd(), &status) != 0) continue;
    const bool othersRename = status.st_uid != 0 || ((status.st_mode & (S_IWGRP | S_IWOTH)) &&
                                                     !(status.st_mode & S_ISVTX));
    if (!othersRename) continue;
    const auto to = parent.empty() ? std::optional<FolderBeneath>(copy) : folderBelow(copy, parent);
    if (to && to->status(name)) removeTreeAt(to->fd(), name, to->path() / name);
  }
}

void removeUnsettled(const FolderBeneath& to, const std::vector<std::string>& unsettled,
                     const std::function<bool(const std::string&)>& keep) {
  for (const std::string& path : unsettled) {
    // A folder's path: all it holds goes; a file's: the file.
    if (const auto folder =
            path.empty() ? std::optional<FolderBeneath>(to) : folderBelow(to, path)) {
      emptyBut(*folder, path, keep);
    } else {
      removeEntry(to, path, keep);
    }
  }
}

void removeUnclaimed(const FolderBeneath& to, const std::vector<std::string>& unclaimed,
                     const std::function<bool(const std::string&)>& keep) {
  for (const std::string& path : unclaimed) {
    if (keep && keep(path)) {
      if (const auto folder = folderBelow(to, path)) emptyBut(*folder, path, keep);
    } else {
      removeEntry(to, path, keep);
    }
  }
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
