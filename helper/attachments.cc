/*
 * Counts attachments per account and keeps the set of attached mount IDs, both under one mutex;
 * reserve() comes first, then attached(), and release() undoes both.
 */
#include "helper/attachments.h"

namespace kelvane::helper {

bool Attachments::reserve(uid_t account) {
  const std::lock_guard<std::mutex> lock(mutex_);
  int& count = perAccount_[account];
  if (count >= kMaxAttachmentsPerUser) return false;
  ++count;
  return true;
}

void Attachments::attached(std::uint64_t mountId) {
  const std::lock_guard<std::mutex> lock(mutex_);
  mounts_.insert(mountId);
}

void Attachments::release(uid_t account, std::uint64_t mountId) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (mountId != 0) mounts_.erase(mountId);
  // An account's entry goes with its last slot, so the map does not keep accounts that hold
  // nothing.
  if (--perAccount_[account] <= 0) perAccount_.erase(account);
}

bool Attachments::holds(std::uint64_t mountId) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return mounts_.contains(mountId);
}

}  // namespace kelvane::helper
