// Counting semaphore: Wait takes one unit, blocking while the count is 0;
// Post gives one back and wakes one waiter. Any thread may call either.
#pragma once

#include <chrono>

#include "support/mutex.h"

class Semaphore {
 public:
  explicit Semaphore(int initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (count_ == 0) cv_.Wait();
    --count_;
  }

  // Waits at most `ms` milliseconds; true when a unit was taken.
  bool Wait(int ms) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(&mu_);
    while (count_ == 0)
      if (!cv_.WaitUntil(deadline) && count_ == 0) return false;
    --count_;
    return true;
  }

  void Post() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ++count_;
    cv_.Signal();
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  int count_ GUARDED_BY(mu_);
};
