// Which module entry point a thread is running, in one thread-local word.
//
// Every call into a module's entry point (on the start/stop thread, the
// dispatcher and the call threads) stores its module, entry point and start
// in the calling thread's word, and clears it when the call returns. A
// thread's word is a thread-local of its own unless it chose another with
// MarkIn (the dispatcher marks in the payload table's call hold, see below).
// Two readers look at the words:
//  - the call watch (the scheduler, and a watch thread during Stop) reads the
//    dispatcher's and the start/stop thread's words to find calls that run
//    too long, and to name the module that holds the bus up;
//  - the fatal-signal handler reads its own thread's word to name the module
//    whose code crashed. It only reads a thread_local of the executable and a
//    static array of names, so it stays async-signal-safe.
//
// Word layout: bits 0-3 entry code + 1 (0: no call), bits 4-19 the module's
// slot, bits 20-52 the word's owner's, bits 53-63 the watch tick at the start
// of the call, modulo 2048 (204.8 s).
//
// The owner's bits are zero in a thread's own word. The dispatcher's word is
// the payload table's call hold (bus/payload_table.h), which keeps the
// running call's hold there: the dispatcher marks a delivery with the very
// store that gives the receiver its hold, and a delivery costs no store
// beyond those the holds cost anyway. Readers that compare calls strip the
// owner's bits (CallOf), which change when a module releases the copy during
// its call.
//
// The watch tick is the core's cheap clock for call times: the watch
// advances it once per pass (every 100 ms) and records when. The dispatcher
// reads it after each delivery call (the tick after one call is the start of
// the next), which costs a load, where a clock read would cost more than the
// call itself. Times taken with it are exact to within one pass.
#pragma once

#include <atomic>
#include <cstdint>

namespace call_word {

constexpr uint16_t NO_SLOT = 0xFFFF;

// The calling thread's own thread-local word.
std::atomic<uint64_t>& ThisThread();
// The word the calling thread marks its calls in: the one it chose with
// MarkIn, else its own. Async-signal-safe (two thread-locals of the
// executable).
std::atomic<uint64_t>& Current();
// From now on the calling thread marks its calls in `word`; null: in its own
// again. The word must outlive every reader's use of it.
void MarkIn(std::atomic<uint64_t>* word);

constexpr int OWNER_SHIFT = 20;
constexpr int TICK_SHIFT = 53;
constexpr uint64_t OWNER_BITS =
    ((uint64_t{1} << TICK_SHIFT) - 1) & ~((uint64_t{1} << OWNER_SHIFT) - 1);

// A word with the owner's bits left zero.
inline uint64_t Pack(uint16_t slot, uint32_t entry, uint64_t tick) {
  return (tick << TICK_SHIFT) | (uint64_t{slot} << 4) | (entry + 1);
}
inline bool Running(uint64_t word) { return (word & 0xF) != 0; }
inline uint32_t Entry(uint64_t word) { return static_cast<uint32_t>(word & 0xF) - 1; }
inline uint16_t Slot(uint64_t word) { return static_cast<uint16_t>(word >> 4); }
// The call a word marks, without its owner's bits.
inline uint64_t CallOf(uint64_t word) { return word & ~OWNER_BITS; }
// The tick at which the call began, for a call that has run for less than
// 2048 ticks at tick `now`.
inline uint64_t StartTick(uint64_t word, uint64_t now) {
  return now - ((now - (word >> TICK_SHIFT)) & 0x7FF);
}

// Marks a module call on this thread for the object's life.
class Scope {
 public:
  Scope(uint16_t slot, uint32_t entry);
  ~Scope() { word.store(0, std::memory_order_relaxed); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::atomic<uint64_t>& word;
};

// A slot for a module file name; the same name gets the same slot, for the
// process's life (names are never freed: a crash may name a module whose
// call outlived its core). NO_SLOT once 65,535 names are taken.
uint16_t SlotFor(const char* fileName);
// The name of a slot, or null. Async-signal-safe.
const char* SlotName(uint16_t slot);
// "Load", "Write", ...; "?" for anything else. Async-signal-safe.
const char* EntryName(uint32_t entry);

// The watch tick and when it was last advanced. Read once per delivery, so
// the read is inline, and the tick is hidden: the executable loads it
// directly rather than its address first.
[[gnu::visibility("hidden")]] extern std::atomic<uint64_t> tick;
inline uint64_t Tick() { return tick.load(std::memory_order_relaxed); }
void AdvanceTick();  // by the call watch only
// Steady-clock nanoseconds at which tick `tick` began (the last 256 ticks).
int64_t TickStartNs(uint64_t tick);
int64_t NowNs();

}  // namespace call_word
