#include "bus/host_gate.h"

#include <atomic>
#include <thread>

namespace host_gate {
namespace {

constexpr int SLOTS = 16;
struct alignas(64) Slot {
  std::atomic<long> inside{0};  // threads of this slot between Enter and Leave
};
// Constant-initialised and trivially destructible: usable at any time in the
// process's life, also during and after static destruction.
Slot slots[SLOTS];
std::atomic<int> nextSlot{0};
// Read by every post: a cache line of its own, so that no variable written
// elsewhere, placed beside it by the linker, moves the line under the posts.
struct alignas(64) OpenBus {
  std::atomic<Bus*> bus{nullptr};
};
OpenBus openBus;

Slot& ThisThreadsSlot() {
  thread_local Slot* slot = &slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % SLOTS];
  return *slot;
}

long Inside() {
  long inside = 0;
  for (const Slot& slot : slots) inside += slot.inside.load();
  return inside;
}

}  // namespace

void Open(Bus* bus) { openBus.bus.store(bus); }

void Close(Bus* bus) {
  Bus* expected = bus;
  if (!openBus.bus.compare_exchange_strong(expected, nullptr)) return;
  // Enter counts itself before it reads the bus, and both sides use
  // sequentially consistent operations: a thread that still saw this bus
  // is counted in the sum below, and one that did not will not touch it.
  // Threads inside are bounded (posts never wait once admission is closed),
  // so a short sleep between looks is enough.
  while (Inside() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

Bus* Enter() {
  Slot& slot = ThisThreadsSlot();
  slot.inside.fetch_add(1);
  Bus* bus = openBus.bus.load();
  if (bus == nullptr) slot.inside.fetch_sub(1, std::memory_order_release);
  return bus;
}

void Leave() { ThisThreadsSlot().inside.fetch_sub(1, std::memory_order_release); }

}  // namespace host_gate
