// The user's Trash (the freedesktop.org Trash, through GIO).
#pragma once

#include <string>

#include "platform/errors.h"

namespace kelvane {

// Why an item could not be moved to the Trash; the description is GIO's.
class TrashError : public RAMDiskError {
 public:
  using RAMDiskError::RAMDiskError;
};

// Moves the file or folder at `path` to the Trash of its user, with the
// info file that lets it be restored. Throws TrashError.
void moveToTrash(const std::string& path);

}  // namespace kelvane
