// One pending result that several parties may try to settle: the first
// outcome wins and every later one is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>

namespace kelvane {

template <class T>
class ContinuationLatch {
 public:
  using Outcome = std::variant<T, std::exception_ptr>;

  // Settles the result unless it is settled already. True when this outcome
  // was the first. Safe from any thread.
  bool resume(Outcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (didResume_) return false;
      didResume_ = true;
      outcome_ = std::move(outcome);
    }
    settled_.notify_all();  // outside the lock
    return true;
  }

  // Waits until the result is settled or `deadline` passes; true if settled.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return settled_.wait_until(lock, deadline, [&] { return didResume_; });
  }

  // The settled result: the value, or the error thrown. Settled first.
  T take() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return didResume_; });
    if (auto* error = std::get_if<std::exception_ptr>(&*outcome_)) std::rethrow_exception(*error);
    return std::move(std::get<T>(*outcome_));
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool didResume_ = false;
  std::optional<Outcome> outcome_;
};

}  // namespace kelvane
