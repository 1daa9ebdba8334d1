#include "bus/payload_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {
// Each thread counts the copies it makes and frees, and their bytes, in a
// block of its own: copies are made on posting threads and mostly freed on
// the dispatcher, and a shared counter (or a locked add per copy) would cost
// every event a round trip of a cache line. A block has one writer, so it
// is kept with plain loads and stores; readers add up every block. A thread
// that ends folds its block into `retired`.
struct alignas(64) Counts {
  std::atomic<long> live{0};   // made minus freed on this thread
  std::atomic<long> bytes{0};  // their payload bytes, likewise
  Counts* next = nullptr;      // the registry's links, guarded by registryMutex
  Counts* prev = nullptr;
};

std::mutex registryMutex;  // trivially destroyed: usable during static destruction
Counts* registry = nullptr;
// Counts of ended threads, and of a thread's last frees after its block was
// folded (its thread-local destructors already ran). Changed and read under
// registryMutex, except for those last frees.
std::atomic<long> retiredLive{0};
std::atomic<long> retiredBytes{0};

thread_local Counts* threadCounts = nullptr;
thread_local bool threadEnded = false;

// Folds the thread's block into the retired counts when the thread ends.
struct Reaper {
  bool armed = false;
  ~Reaper() {
    Counts* counts = threadCounts;
    threadEnded = true;
    threadCounts = nullptr;
    if (counts == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(registryMutex);
      retiredLive.fetch_add(counts->live.load(std::memory_order_relaxed), std::memory_order_relaxed);
      retiredBytes.fetch_add(counts->bytes.load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
      if (counts->prev != nullptr) counts->prev->next = counts->next;
      else registry = counts->next;
      if (counts->next != nullptr) counts->next->prev = counts->prev;
    }
    delete counts;
  }
};
thread_local Reaper reaper;

Counts* RegisterThread() {
  if (threadEnded) return nullptr;
  auto* counts = new (std::nothrow) Counts;
  if (counts == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    counts->next = registry;
    if (registry != nullptr) registry->prev = counts;
    registry = counts;
  }
  reaper.armed = true;  // constructs the reaper, so that its destructor runs at thread exit
  threadCounts = counts;
  return counts;
}

inline void Count(long copies, long bytes) {
  Counts* counts = threadCounts;
  if (counts == nullptr && (counts = RegisterThread()) == nullptr) [[unlikely]] {
    retiredLive.fetch_add(copies, std::memory_order_relaxed);
    retiredBytes.fetch_add(bytes, std::memory_order_relaxed);
    return;
  }
  counts->live.store(counts->live.load(std::memory_order_relaxed) + copies,
                     std::memory_order_relaxed);
  counts->bytes.store(counts->bytes.load(std::memory_order_relaxed) + bytes,
                      std::memory_order_relaxed);
}

template <class Field>
long Sum(Field field) {
  std::lock_guard<std::mutex> lock(registryMutex);
  long total = field == &Counts::live ? retiredLive.load(std::memory_order_relaxed)
                                      : retiredBytes.load(std::memory_order_relaxed);
  for (const Counts* counts = registry; counts != nullptr; counts = counts->next)
    total += (counts->*field).load(std::memory_order_relaxed);
  return total;
}

std::atomic<PayloadFailureHook> failureHook{nullptr};
}  // namespace

// A copy's bytes are what the allocator gave it, asked of the allocator at
// both ends. (A length header before each copy would shift the payload off
// the allocator's alignment, which slows every copy of a large payload.)
void* AllocatePayloadCopy(size_t length) {
  PayloadFailureHook fail = failureHook.load(std::memory_order_relaxed);
  if (fail != nullptr && fail(length)) return nullptr;
  void* copy = std::malloc(length);
  if (copy == nullptr) return nullptr;
  Count(1, static_cast<long>(malloc_usable_size(copy)));
  return copy;
}

void FreePayloadCopy(void* buffer) {
  if (buffer == nullptr) return;
  const long bytes = static_cast<long>(malloc_usable_size(buffer));
  std::free(buffer);
  Count(-1, -bytes);
}

long LivePayloadCopies() { return Sum(&Counts::live); }
long LivePayloadBytes() { return Sum(&Counts::bytes); }

void SetPayloadFailureHook(PayloadFailureHook fail) { failureHook.store(fail); }
