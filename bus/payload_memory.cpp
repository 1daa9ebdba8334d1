#include "bus/payload_memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
// The count of live copies is spread over cache lines, one per thread slot:
// copies are made on posting threads and freed on the dispatcher, and a
// single counter would travel between all of them with every event.
constexpr int kSlots = 16;
struct alignas(64) Slot {
  std::atomic<long> live{0};   // made minus freed on the threads of this slot
  std::atomic<long> bytes{0};  // their payload bytes, likewise
};
// Each copy is preceded by its length, so that freeing it can count its
// bytes without asking the allocator; 16 bytes keep the payload as aligned
// as the allocator's own blocks.
constexpr size_t kHeader = 16;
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
  if (length > SIZE_MAX - kHeader) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + length));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &length, sizeof length);
  Slot& slot = ThisThreadsSlot();
  slot.live.fetch_add(1, std::memory_order_relaxed);
  slot.bytes.fetch_add(static_cast<long>(length), std::memory_order_relaxed);
  return block + kHeader;
}

void FreePayloadCopy(void* buffer) {
  if (buffer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(buffer) - kHeader;
  size_t length;
  std::memcpy(&length, block, sizeof length);
  std::free(block);
  Slot& slot = ThisThreadsSlot();
  slot.live.fetch_sub(1, std::memory_order_relaxed);
  slot.bytes.fetch_sub(static_cast<long>(length), std::memory_order_relaxed);
}

long LivePayloadCopies() {
  long live = 0;
  for (const Slot& slot : slots) live += slot.live.load(std::memory_order_relaxed);
  return live;
}

long LivePayloadBytes() {
  long bytes = 0;
  for (const Slot& slot : slots) bytes += slot.bytes.load(std::memory_order_relaxed);
  return bytes;
}

void SetPayloadFailureHook(PayloadFailureHook fail) { failureHook.store(fail); }
