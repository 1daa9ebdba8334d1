// Counting semaphore: Wait takes one unit, blocking while the count is 0;
// Post gives one back and wakes one waiter. Any thread may call either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Semaphore {
 public:
  explicit Semaphore(int initial = 0) : count_(initial) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    while (count_ == 0) cv_.wait(lock);
    --count_;
  }

  // Waits at most `ms` milliseconds; true when a unit was taken.
  bool Wait(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ > 0; }))
      return false;
    --count_;
    return true;
  }

  void Post() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;  // guarded by mu_
};
