// Auto-reset trigger: Post signals it; Wait blocks until it is signalled and
// resets it as it returns, so one Post releases one Wait. A Post while it is
// already signalled changes nothing. Posting is cheap when nobody sleeps: the
// mutex is taken only when a waiter may be blocked. A waiter may look for a
// post for a short, bounded while before it sleeps (Wait(spin)): under steady
// traffic the next post usually comes within microseconds, and catching it
// awake spares the poster the wake-up call and the waiter its sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class Trigger {
 public:
  Trigger() = default;
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  void Post() {
    // seq_cst on both sides: the poster stores the state then reads the
    // sleeper count; a waiter stores the count then reads the state, so one
    // of them always sees the other.
    if (signalled_.exchange(true)) return;
    if (sleepers_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_one();
    }
  }

  void Wait() {
    if (signalled_.exchange(false)) return;
    std::unique_lock<std::mutex> lock(mu_);
    sleepers_.fetch_add(1);
    while (!signalled_.exchange(false)) cv_.wait(lock);
    sleepers_.fetch_sub(1);
  }

  // As Wait, after watching for a post for up to `spin` without sleeping.
  // The first part of the watch only spins; the rest yields the processor
  // between looks, so that on a busy machine the watch does not keep the
  // poster itself from running. True when the post came during the watch.
  bool Wait(std::chrono::nanoseconds spin) {
    if (spin.count() > 0) {
      const auto start = std::chrono::steady_clock::now();
      const auto yieldFrom = start + spin / 4;
      const auto deadline = start + spin;
      for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
        for (int i = 0; i < 32; ++i) {
          if (signalled_.load(std::memory_order_relaxed)) {
            Wait();
            return true;
          }
          CpuRelax();
        }
        if (now >= yieldFrom) std::this_thread::yield();
      }
    }
    Wait();
    return false;
  }

  // Back to not signalled, as when constructed.
  void Reset() { signalled_.store(false); }

  // True when signalled, without waiting or resetting.
  bool IsSignalled() const { return signalled_.load(); }

 private:
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<bool> signalled_{false};
  std::atomic<int> sleepers_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};
