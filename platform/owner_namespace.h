// A file-system context (fsopen) made in a user namespace of its own that
// maps only a few ids, each onto itself. A file system created from it
// belongs to that namespace: only those uids and gids can own its files,
// and its POSIX ACLs can name only them (the kernel refuses an entry for
// an id the namespace does not map). That bounds what an ACL can cost: on
// a plain tmpfs every file's access and default ACL may each name 8,190
// ids, 256 KiB of kernel memory a file that its size limit never counts.
//
// The namespace is made by a child process that does nothing else (a
// thread of a multi-threaded process cannot enter a new user namespace);
// the caller, root in the parent namespace, writes its maps. The child
// holds no rights outside it, and nobody else is in it: the ids map onto
// themselves, so a file's owner reads the same everywhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace kelvane {

struct OwnerIds {
  std::vector<uid_t> uids;
  std::vector<gid_t> gids;
};

// The most gids a map may hold here: the kernel takes 340 lines a map,
// and every one more makes the largest ACL 8 bytes larger.
inline constexpr std::size_t kMostOwnerGids = 32;

// An fsopen context of `type` (close-on-exec) in a new user namespace
// that maps exactly `ids` (duplicates dropped; the gids past the first
// kMostOwnerGids distinct ones left out). Needs CAP_SYS_ADMIN and CAP_SETUID/CAP_SETGID. Throws
// SystemError with the failing call's errno (ENOSPC or EPERM when user
// namespaces are turned off on this machine).
UniqueFd fileSystemContextOwnedBy(const char* type, const OwnerIds& ids);

// The lines of /proc/<pid>/uid_map (or gid_map) that map the first `most`
// distinct `ids` each onto itself ("id id 1"), in the order given, so that
// the ones named first (the owner's) are never left out. 340 lines is the
// most the kernel takes.
std::string identityMapLines(const std::vector<unsigned>& ids, std::size_t most = 340);

}  // namespace kelvane
