// A flag that one thread (or a signal-handling thread) raises once and
// others wait on with poll(), alongside the descriptors they serve: an
// eventfd that becomes readable when raised and stays so.
#pragma once

#include "platform/unique_fd.h"

namespace kelvane {

class StopEvent {
 public:
  StopEvent();  // throws SystemError
  // Raises it; safe from any thread, any number of times.
  void raise() const;
  bool raised() const;
  // Readable once raised: for poll().
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace kelvane
