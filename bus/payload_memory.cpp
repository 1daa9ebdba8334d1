#include "bus/payload_memory.h"

#include <atomic>
#include <cstdlib>

namespace {
// The count of live copies is spread over cache lines, one per thread slot:
// copies are made on posting threads and freed on the dispatcher, and a
// single counter would travel between all of them with every event.
constexpr int kSlots = 16;
struct alignas(64) Slot {
  std::atomic<long> live{0};  // made minus freed on the threads of this slot
};
Slot slots[kSlots];
std::atomic<int> nextSlot{0};

Slot& ThisThreadsSlot() {
  thread_local Slot& slot = slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  return slot;
}
std::atomic<PayloadFailureHook> failureHook{nullptr};
}  // namespace

void* AllocatePayloadCopy(size_t length) {
  PayloadFailureHook fail = failureHook.load(std::memory_order_relaxed);
  if (fail != nullptr && fail(length)) return nullptr;
  void* buffer = std::malloc(length);
  if (buffer != nullptr) ThisThreadsSlot().live.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void FreePayloadCopy(void* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer);
  ThisThreadsSlot().live.fetch_sub(1, std::memory_order_relaxed);
}

long LivePayloadCopies() {
  long live = 0;
  for (const Slot& slot : slots) live += slot.live.load(std::memory_order_relaxed);
  return live;
}

void SetPayloadFailureHook(PayloadFailureHook fail) { failureHook.store(fail); }
