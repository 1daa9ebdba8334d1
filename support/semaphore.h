// Counting semaphore: Wait takes one unit, blocking while the count is 0;
// Post gives one back and wakes one waiter. Any thread may call either.
#pragma once

#include <chrono>

#include "support/mutex.h"

class Semaphore {
 public:
  explicit Semaphore(int initial = 0) : count(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Wait() EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (count == 0) cv.Wait();
    --count;
  }

  // Waits at most `ms` milliseconds; true when a unit was taken.
  bool Wait(int ms) EXCLUDES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(&mu);
    while (count == 0)
      if (!cv.WaitUntil(deadline) && count == 0) return false;
    --count;
    return true;
  }

  void Post() EXCLUDES(mu) {
    MutexLock lock(&mu);
    ++count;
    cv.Signal();
  }

 private:
  Mutex mu;
  CondVar cv{&mu};
  int count GUARDED_BY(mu);
};
