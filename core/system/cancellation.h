// The error of work that was stopped on request (SIGINT, SIGTERM); callers
// tell it apart from every failure.
#pragma once

#include "platform/errors.h"

namespace kelvane {

class CancellationError : public RAMDiskError {
 public:
  CancellationError() : RAMDiskError("The operation was cancelled.") {}
};

}  // namespace kelvane
