// Who answers for a uid. A user with a subordinate uid range (/etc/subuid,
// what newuidmap and rootless containers use) can act as any uid of it, so
// every limit the helper keeps per user (connections, RAM disks, the
// caller's lock) counts those uids as that user's.
//
// /etc/subuid has one range a line, "owner:start:count", the owner a user
// name or a uid; blank lines and lines starting with "#" are skipped, and
// so are lines of another form.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::helper {

struct SubordinateRange {
  uid_t owner;
  uid_t start;
  uid_t count;
  bool operator==(const SubordinateRange&) const = default;
};

// `uidOfName` turns an owner's name into a uid (nullopt: unknown; the line
// is skipped).
std::vector<SubordinateRange> parseSubordinateRanges(
    std::string_view text,
    const std::function<std::optional<uid_t>(const std::string&)>& uidOfName);

// The owner of the first range that holds `uid`, else `uid` itself; a uid
// of root's ranges is an account of its own.
uid_t accountOf(const std::vector<SubordinateRange>& ranges, uid_t uid);

// accountOf with the ranges of the subordinate uid file, read afresh (the
// file is small, and an edited one counts at once); `uid` itself when it
// cannot be read. Root is its own.
uid_t accountOf(uid_t uid);

// The file accountOf reads, /etc/subuid unless a test says otherwise at
// start-up, before any call is served.
void useSubordinateUidFile(std::string path);

}  // namespace kelvane::helper
