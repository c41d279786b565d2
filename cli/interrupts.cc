#include "cli/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace kelvane::cli {
namespace {

std::mutex mutex;
std::stop_source stopSource;
int cancellableDepth = 0;
int arrived = 0;  // the signal that arrived, or 0

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal closed
  return set;
}

void waitForSignals() {
  const sigset_t set = interruptSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::lock_guard lock(mutex);
    if (arrived == 0) arrived = signal;
    if (cancellableDepth == 0) ::_exit(128 + signal);
    stopSource.request_stop();
  }
}

}  // namespace

void Interrupts::install() {
  const sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitForSignals).detach();
}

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
