// Auto-reset trigger: Post signals it; Wait blocks until it is signalled and
// resets it as it returns, so one Post releases one Wait. A Post while it is
// already signalled changes nothing. Posting is cheap when nobody sleeps: the
// mutex is taken only when a waiter may be blocked. A waiter may watch for a
// post, or for a condition of its own, for a short, bounded while before it
// sleeps (Watch, then Wait): under steady traffic the next post or event
// usually comes within microseconds, and catching it awake spares the poster
// the wake-up call and the waiter its sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "support/cpu_relax.h"
#include "support/mutex.h"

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
      MutexLock lock(&mu_);
      cv_.Signal();
    }
  }

  void Wait() {
    if (signalled_.exchange(false)) return;
    MutexLock lock(&mu_);
    sleepers_.fetch_add(1);
    while (!signalled_.exchange(false)) cv_.Wait();
    sleepers_.fetch_sub(1);
  }

  // Watches for up to `spin`, without sleeping, for a post (which it
  // consumes, as Wait does) or for ready() to turn true. The first part of
  // the watch only spins; the rest yields the processor between looks, so
  // that on a busy machine the watch does not keep the poster itself from
  // running. True when either came during the watch; the caller sleeps with
  // Wait otherwise.
  template <class Ready>
  bool Watch(std::chrono::nanoseconds spin, Ready ready) {
    const auto start = std::chrono::steady_clock::now();
    const auto yieldFrom = start + spin / 4;
    const auto deadline = start + spin;
    for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
      for (int i = 0; i < 32; ++i) {
        if (ready()) return true;
        if (signalled_.load(std::memory_order_relaxed)) {
          Wait();
          return true;
        }
        CpuRelax();
      }
      if (now >= yieldFrom) std::this_thread::yield();
    }
    return false;
  }

  // Back to not signalled, as when constructed.
  void Reset() { signalled_.store(false); }

  // True when signalled, without waiting or resetting.
  bool IsSignalled() const { return signalled_.load(); }

 private:
  std::atomic<bool> signalled_{false};
  std::atomic<int> sleepers_{0};
  // Guards no data of its own (the state is atomic): a poster takes it to
  // signal, so that its wake-up cannot fall between a sleeper's last look and
  // its wait.
  Mutex mu_;
  CondVar cv_{&mu_};
};
