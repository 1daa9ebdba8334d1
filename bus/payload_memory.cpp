#include "bus/payload_memory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/per_thread.h"

namespace {
// Each thread counts the copies it makes and frees, and their bytes, in a
// block of its own (support/per_thread.h): copies are made on posting
// threads and mostly freed on the dispatcher, and a shared counter (or a
// locked add per copy) would cost every event a round trip of a cache line.
// The totals of ended threads, and a thread's last frees after its block was
// retired, go to `retired`, changed under the blocks' lock except for those
// last frees.
std::atomic<long> retiredLive{0};
std::atomic<long> retiredBytes{0};

struct Counts {
  std::atomic<long> live{0};   // made minus freed on this thread
  std::atomic<long> bytes{0};  // their bytes, likewise
  void Retire() {
    retiredLive.fetch_add(live.load(std::memory_order_relaxed), std::memory_order_relaxed);
    retiredBytes.fetch_add(bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
};
using ThreadCounts = PerThread<Counts>;

inline void Count(long copies, long bytes) {
  Counts* counts = ThreadCounts::Mine();
  if (counts == nullptr) [[unlikely]] {
    retiredLive.fetch_add(copies, std::memory_order_relaxed);
    retiredBytes.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  counts->live.store(counts->live.load(std::memory_order_relaxed) + copies,
                     std::memory_order_relaxed);
  counts->bytes.store(counts->bytes.load(std::memory_order_relaxed) + bytes,
                      std::memory_order_relaxed);
}

long Sum(std::atomic<long> Counts::*field, const std::atomic<long>& retired) {
  std::lock_guard<std::mutex> lock(ThreadCounts::Lock());
  long total = retired.load(std::memory_order_relaxed);
  ThreadCounts::ForEach(
      [&](const Counts& counts) { total += (counts.*field).load(std::memory_order_relaxed); });
  return total;
}

std::atomic<PayloadFailureHook> failureHook{nullptr};
}  // namespace

// The freeing side names a copy's length: the core keeps it with the copy's
// record and holds anyway, and a copy stays on the allocator's alignment.
void* AllocatePayloadCopy(size_t length) {
  PayloadFailureHook fail = failureHook.load(std::memory_order_relaxed);
  if (fail != nullptr && fail(length)) return nullptr;
  void* copy = std::malloc(length);
  if (copy == nullptr) return nullptr;
  Count(1, static_cast<long>(length));
  return copy;
}

void FreePayloadCopy(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  std::free(buffer);
  Count(-1, -static_cast<long>(length));
}

long LivePayloadCopies() { return Sum(&Counts::live, retiredLive); }
long LivePayloadBytes() { return Sum(&Counts::bytes, retiredBytes); }

void SetPayloadFailureHook(PayloadFailureHook fail) { failureHook.store(fail); }
