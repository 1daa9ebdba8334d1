#include "bus/payload_memory.h"

#include <atomic>
#include <cstdlib>

namespace {
// Allocations and frees are counted apart, each on a cache line of its own:
// copies are usually made on posting threads and freed on the dispatcher, and
// one shared counter would travel between them with every event.
struct alignas(64) Counter {
  std::atomic<long> value{0};
};
Counter madeCopies;
Counter freedCopies;
std::atomic<PayloadFailureHook> failureHook{nullptr};
}  // namespace

void* AllocatePayloadCopy(size_t length) {
  PayloadFailureHook fail = failureHook.load(std::memory_order_relaxed);
  if (fail != nullptr && fail(length)) return nullptr;
  void* buffer = std::malloc(length);
  if (buffer != nullptr) madeCopies.value.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void FreePayloadCopy(void* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer);
  freedCopies.value.fetch_add(1, std::memory_order_relaxed);
}

long LivePayloadCopies() {
  // Frees first: a copy is made before it is freed, so the difference never
  // counts a freed copy that was not made.
  const long freed = freedCopies.value.load(std::memory_order_acquire);
  return madeCopies.value.load(std::memory_order_acquire) - freed;
}

void SetPayloadFailureHook(PayloadFailureHook fail) { failureHook.store(fail); }
