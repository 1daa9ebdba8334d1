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
  void Wait(std::chrono::nanoseconds spin) {
    if (spin.count() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + spin;
      do {
        for (int i = 0; i < 32; ++i) {
          if (signalled_.load(std::memory_order_relaxed)) return Wait();
          CpuRelax();
        }
      } while (std::chrono::steady_clock::now() < deadline);
    }
    Wait();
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
