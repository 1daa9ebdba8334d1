#include "bus/call_word.h"

#include <chrono>
#include <cstring>

#include "plugin/entry_names.h"
#include "support/mutex.h"

namespace call_word {
namespace {

constexpr size_t SLOTS = 0xFFFF;
// Filled under SlotMutex(), read without it (also from a signal handler): a
// slot's name is written before the count that makes it visible. Atomics, so
// the lock serialises writers only and guards nothing the analysis could
// check.
std::atomic<const char*> names[SLOTS];
std::atomic<uint32_t> slotCount{0};
// Never destroyed: a late caller (a crash report, a harness stream) may come
// after static destruction.
Mutex& SlotMutex() {
  static auto* mutex = new Mutex;
  return *mutex;
}

constexpr size_t TICK_TIMES = 256;
std::atomic<int64_t> tickStart[TICK_TIMES];

// The word this thread chose with MarkIn, or null. Constant-initialised
// initial-exec TLS of the executable: the signal handler may read it.
constinit thread_local std::atomic<uint64_t>* chosenWord = nullptr;

}  // namespace

std::atomic<uint64_t> tick{1};

std::atomic<uint64_t>& ThisThread() {
  // initial-exec TLS of the executable: readable from a signal handler.
  static thread_local std::atomic<uint64_t> word{0};
  return word;
}

std::atomic<uint64_t>& Current() {
  std::atomic<uint64_t>* const chosen = chosenWord;
  return chosen != nullptr ? *chosen : ThisThread();
}

void MarkIn(std::atomic<uint64_t>* word) { chosenWord = word; }

Scope::Scope(uint16_t slot, uint32_t entry) : word(Current()) {
  word.store(Pack(slot, entry, tick.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

uint16_t SlotFor(const char* fileName) {
  MutexLock lock(&SlotMutex());
  const uint32_t count = slotCount.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i)
    if (std::strcmp(names[i].load(std::memory_order_relaxed), fileName) == 0)
      return static_cast<uint16_t>(i);
  if (count >= SLOTS) return NO_SLOT;
  names[count].store(strdup(fileName), std::memory_order_relaxed);
  slotCount.store(count + 1, std::memory_order_release);
  return static_cast<uint16_t>(count);
}

const char* SlotName(uint16_t slot) {
  if (slot >= slotCount.load(std::memory_order_acquire)) return nullptr;
  return names[slot].load(std::memory_order_relaxed);
}

const char* EntryName(uint32_t entry) {
  return entry < ENTRY_COUNT ? ENTRY_POINT_NAMES[entry] : "?";
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AdvanceTick() {
  const uint64_t next = tick.load(std::memory_order_relaxed) + 1;
  tickStart[next % TICK_TIMES].store(NowNs(), std::memory_order_relaxed);
  tick.store(next, std::memory_order_release);
}

int64_t TickStartNs(uint64_t t) {
  const int64_t start = tickStart[t % TICK_TIMES].load(std::memory_order_relaxed);
  return start != 0 ? start : NowNs();
}

}  // namespace call_word
