/*
 * Keeps the scope depth and the first signal under one mutex, so that the signal thread picks
 * between exiting and requesting a stop on a consistent state.
 */
#include "cli/interrupts.h"

#include <mutex>

#include "platform/this_process.h"

namespace kelvane::cli {
namespace {

std::mutex mutex;
std::stop_source stopSource;
int cancellableDepth = 0;
int arrived = 0;  // the signal that arrived, or 0

void onSignal(int signal) {
  std::lock_guard lock(mutex);
  // Only the first signal counts: SIGTERM after SIGINT still gives 130.
  if (arrived == 0) arrived = signal;
  if (cancellableDepth == 0) thisprocess::exitNow(128 + signal);
  stopSource.request_stop();
}

}  // namespace

void Interrupts::install() { thisprocess::handleInterruptsOnAThread(onSignal); }

std::stop_token Interrupts::stopToken() { return stopSource.get_token(); }

int Interrupts::exitStatus() {
  std::lock_guard lock(mutex);
  return arrived == 0 ? 0 : 128 + arrived;
}

CancellableScope::CancellableScope() {
  std::lock_guard lock(mutex);
  ++cancellableDepth;
}

CancellableScope::~CancellableScope() {
  std::lock_guard lock(mutex);
  --cancellableDepth;
}

}  // namespace kelvane::cli
