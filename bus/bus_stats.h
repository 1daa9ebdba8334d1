// Counters the bus keeps while it runs, cheap enough to stay on.
//
// DeliveryStats, one per module, counts the dispatcher's calls into the
// module (Write, IOCTL 2 and 3) and their times. Only the dispatcher writes
// it (plain loads and stores of atomics, no read-modify-write); anyone may
// read it. Call times come from the watch tick (bus/call_word.h): a call
// that did not see the tick move adds nothing, one that did adds the whole
// ticks it spanned, which over many calls adds up to the true time; the
// longest call and the count of calls over 100 ms are exact to within half
// a watch pass.
//
// SenderStats counts posts by sender id (any thread): a fixed open-addressed
// table that a post finds its sender's entry in without a lock. The common
// post, one that is queued, is counted by the posting thread in a block of
// its own (support/per_thread.h) with a plain load and store, for the sender
// it posted as last; the block is flushed into the sender's entry when the
// thread posts as another sender or ends. Only the rare posts (refusals,
// stream requests) pay for an atomic add on the entry.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/per_thread.h"

struct DeliveryStats {
  std::atomic<uint64_t> deliveries{0};
  std::atomic<int64_t> callNs{0};
  std::atomic<int64_t> longestNs{0};
  std::atomic<uint64_t> over100ms{0};

  DeliveryStats() = default;
  // Kept inline in the module's record, which moves while the table fills
  // (no call can run then).
  DeliveryStats(DeliveryStats&& other) noexcept { *this = std::move(other); }
  DeliveryStats& operator=(DeliveryStats&& other) noexcept {
    deliveries.store(other.deliveries.load(std::memory_order_relaxed), std::memory_order_relaxed);
    callNs.store(other.callNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    longestNs.store(other.longestNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    over100ms.store(other.over100ms.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // The dispatcher, after each call.
  void Count() {
    deliveries.store(deliveries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // The dispatcher, after a call during which the watch tick moved: the
  // ticks before and after it.
  void Time(uint64_t tickBefore, uint64_t tickAfter);
};

// Verdicts that a sender's posts can be refused with, in counter order.
constexpr int REFUSAL_KINDS = 5;    // stream refused, not admitted, lapsed, throttled, no memory
int RefusalIndex(int32_t verdict);  // -1 for POST_ACCEPTED and unknown values
const char* RefusalName(int index);

class SenderStats {
 public:
  // One cache line each, so that senders posting from different threads do
  // not share one.
  struct alignas(64) Entry {
    std::atomic<uint64_t> key{0};  // KEY_USED | sender; 0: free
    // Queued posts flushed from the threads' blocks, under their lock.
    std::atomic<uint64_t> queued{0};
    // Posts accepted without being queued (stream requests), and refusals;
    // by atomic add, from any thread.
    std::atomic<uint64_t> other{0};
    std::atomic<uint64_t> refused[REFUSAL_KINDS] = {};
  };

  // A thread's count of queued posts for the table and sender it posted to
  // last. The owning thread bumps `count`; everything else changes under the
  // blocks' lock. A table forgets its blocks when it is cleared or destroyed
  // (nothing posts then), so `table` never names a table that is gone, and
  // the post compares it with the table's address, which it has at hand: no
  // load of the table's generation on every post. `table` is null until the
  // block is registered and again once it is retired, so the post needs no
  // registration check of its own.
  struct QueuedPosts {
    std::atomic<const SenderStats*> table{nullptr};  // null: none
    std::atomic<uint32_t> sender{0};
    std::atomic<uint64_t> count{0};
    Entry* entry = nullptr;
    void Flush();  // into the entry; requires the blocks' lock
    void Retire() { Flush(); }
  };

  SenderStats() { generation.store(NextGeneration(), std::memory_order_relaxed); }
  // Forgets the threads' blocks for this table, which must not be flushed
  // into it once it is gone.
  ~SenderStats();
  SenderStats(const SenderStats&) = delete;
  SenderStats& operator=(const SenderStats&) = delete;

  // The entry of `sender`; a shared overflow entry once the table is full.
  // A thread that posts as one sender again and again finds it in a cache
  // of its own.
  Entry& For(uint32_t sender) {
    // The entry a thread used last. Entries never move and are only ever
    // cleared while nothing posts (Start). Every table and every Clear gets a
    // generation of its own, unique in the process, so a table built where
    // an old one lived never meets the old one's cache, and the generation
    // alone tells the tables apart.
    struct Last {
      uint64_t key = 0;  // generation << 32 | sender; generation 0 is never used
      Entry* entry = nullptr;
    };
    static thread_local Last last;
    const uint64_t key = KeyOf(sender);
    if (last.key == key) [[likely]]
      return *last.entry;
    Entry& entry = Lookup(sender);
    last = {key, &entry};
    return entry;
  }
  // A post of `sender` that was queued.
  void CountQueued(uint32_t sender) {
    QueuedPosts& mine = PerThread<QueuedPosts>::Storage();
    if (mine.table.load(std::memory_order_relaxed) == this &&
        mine.sender.load(std::memory_order_relaxed) == sender) [[likely]] {
      mine.count.store(mine.count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return;
    }
    SwitchQueued(sender);
  }
  // A post that was not queued: accepted otherwise, or refused.
  static void CountUnqueued(Entry& entry, int32_t verdict);
  // The entry of `sender` if it ever posted, else null.
  const Entry* Find(uint32_t sender) const;
  // Every post of `sender`, whatever its verdict.
  uint64_t Posted(uint32_t sender) const;
  void Clear();

 private:
  uint64_t KeyOf(uint32_t sender) const {
    return uint64_t{generation.load(std::memory_order_relaxed)} << 32 | sender;
  }
  Entry& Lookup(uint32_t sender);
  template <bool CLAIM, class Entries>
  static auto* Probe(Entries& entries, uint32_t sender);
  void SwitchQueued(uint32_t sender);
  void ForgetBlocks();
  static uint32_t NextGeneration();

  // Every sender id is valid, 0xFFFFFFFF too, so the free mark lies outside
  // them.
  static constexpr uint64_t KEY_USED = uint64_t{1} << 32;
  static constexpr uint32_t ENTRIES = 1024;
  static constexpr int PROBES = 32;
  Entry entries[ENTRIES];
  Entry overflow;
  std::atomic<uint32_t> generation{0};  // process-wide unique, changed by every Clear
};
