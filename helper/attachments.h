// The folders beneath RAM disks that the helper has attached for callers
// (see openCoveredFolder), shared by all connections. Each lasts as long as
// its caller's connection, and the connection gives its slot back while it
// waits, so the count per user account is limited here instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace kelvane::helper {

// How many folders beneath one user account may have attached at once.
inline constexpr int kMaxAttachmentsPerUser = 2;

class Attachments {
 public:
  // Makes room for one more of `account`'s; false when it has
  // kMaxAttachmentsPerUser already.
  bool reserve(uid_t account);
  // The reserved room now holds the mount numbered `mountId`.
  void attached(std::uint64_t mountId);
  // Gives the room back, and forgets the mount (0: none was attached).
  void release(uid_t account, std::uint64_t mountId);
  // Whether `mountId` is one of the attached folders: nothing is mounted
  // inside one, since its detach would take that along.
  bool holds(std::uint64_t mountId) const;

 private:
  mutable std::mutex mutex_;
  std::map<uid_t, int> perAccount_;
  std::set<std::uint64_t> mounts_;
};

}  // namespace kelvane::helper
