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
    if (signalled.exchange(true)) return;
    if (sleepers.load() > 0) {
      MutexLock lock(&mu);
      cv.Signal();
    }
  }

  void Wait() {
    if (signalled.exchange(false)) return;
    MutexLock lock(&mu);
    sleepers.fetch_add(1);
    while (!signalled.exchange(false)) cv.Wait();
    sleepers.fetch_sub(1);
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
        if (signalled.load(std::memory_order_relaxed)) {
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
  void Reset() { signalled.store(false); }

 private:
  friend class CoreTestAccess;  // tests look at the state

  std::atomic<bool> signalled{false};
  std::atomic<int> sleepers{0};
  // Guards no data of its own (the state is atomic): a poster takes it to
  // signal, so that its wake-up cannot fall between a sleeper's last look and
  // its wait.
  Mutex mu;
  CondVar cv{&mu};
};
