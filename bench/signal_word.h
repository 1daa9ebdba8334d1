// A one-shot flag that one thread raises and another waits for, with a
// bound on the wait. The waiter spins briefly, then sleeps on a futex; the
// raiser makes a system call only when someone sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "support/cpu_relax.h"

class SignalWord {
 public:
  void Reset() { raised.store(0); }

  void Raise() {
    raised.store(1);  // seq_cst, paired with the sleeper count below
    if (sleepers.load() != 0) {
      syscall(SYS_futex, &raised, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
    }
  }

  // True once raised; false when `bound` passed first.
  bool Wait(std::chrono::milliseconds bound) {
    for (int i = 0; i < 2000; ++i) {
      if (raised.load(std::memory_order_acquire)) return true;
      CpuRelax();
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    sleepers.fetch_add(1);
    bool wasRaised = false;
    while (!(wasRaised = raised.load() != 0)) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      struct timespec timeout = {static_cast<time_t>(ns / 1000000000),
                                 static_cast<long>(ns % 1000000000)};
      syscall(SYS_futex, &raised, FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
    }
    sleepers.fetch_sub(1);
    return wasRaised;
  }

 private:
  std::atomic<uint32_t> raised{0};
  std::atomic<uint32_t> sleepers{0};
};
