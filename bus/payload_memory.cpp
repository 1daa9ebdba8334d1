#include "bus/payload_memory.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<long> liveCopies{0};
std::atomic<PayloadFailureHook> failureHook{nullptr};
}  // namespace

void* AllocatePayloadCopy(size_t length) {
  PayloadFailureHook fail = failureHook.load(std::memory_order_relaxed);
  if (fail != nullptr && fail(length)) return nullptr;
  void* buffer = std::malloc(length);
  if (buffer != nullptr) liveCopies.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void FreePayloadCopy(void* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer);
  liveCopies.fetch_sub(1, std::memory_order_relaxed);
}

long LivePayloadCopies() { return liveCopies.load(std::memory_order_relaxed); }

void SetPayloadFailureHook(PayloadFailureHook fail) { failureHook.store(fail); }
