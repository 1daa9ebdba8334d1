/*
 * Turns the bus's raw events into counters: call times from watch ticks, and posts per sender from
 * a lock-free table. A thread's run of queued posts for one sender gathers in its own block and
 * reaches the sender's entry on a flush, so a reader has to add both places up. Switching,
 * forgetting and summing blocks happen under the one lock of the blocks, while refusals and other
 * unqueued posts go straight to the entry by atomic add.
 */
#include "bus/bus_stats.h"

#include <mutex>

#include "bus/call_word.h"
#include "plugin/qvplugin.h"

void DeliveryStats::Time(uint64_t tickBefore, uint64_t tickAfter) {
  const int64_t now = call_word::NowNs();
  const int64_t spanned = call_word::TickStartNs(tickAfter) - call_word::TickStartNs(tickBefore);
  // The call began during tick `tickBefore`: the middle of that tick is the
  // best guess of its start.
  const int64_t began =
      (call_word::TickStartNs(tickBefore) + call_word::TickStartNs(tickBefore + 1)) / 2;
  // With ticks starting at 0 and 100 ms, a call that began in the first and returned at 130 ms
  // adds 100 ms to callNs but counts as 130 - 50 = 80 ms here, so it is not over 100 ms.
  const int64_t took = now - began;
  callNs.store(callNs.load(std::memory_order_relaxed) + spanned, std::memory_order_relaxed);
  if (took > longestNs.load(std::memory_order_relaxed))
    longestNs.store(took, std::memory_order_relaxed);
  if (took > 100'000'000)
    over100ms.store(over100ms.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The indexes must stay in the order of NAMES in RefusalName and below REFUSAL_KINDS, since they
// also index Entry::refused.
int RefusalIndex(int32_t verdict) {
  switch (verdict) {
    case POST_STREAM_REFUSED:
      return 0;
    case POST_NOT_ADMITTED:
      return 1;
    case POST_ADMISSION_LAPSED:
      return 2;
    case POST_THROTTLED:
      return 3;
    case POST_NO_MEMORY:
      return 4;
    default:
      return -1;
  }
}

const char* RefusalName(int index) {
  static const char* const NAMES[REFUSAL_KINDS] = {"stream refused", "not admitted", "lapsed",
                                                   "throttled", "no memory"};
  return index >= 0 && index < REFUSAL_KINDS ? NAMES[index] : "?";
}

// The probe sequence of `sender` in `entries`: its entry, or null when it has
// none (CLAIM false) or none is free (CLAIM true: a free one is taken).
template <bool CLAIM, class Entries>
auto* SenderStats::Probe(Entries& entries, uint32_t sender) {
  const uint64_t key = KEY_USED | sender;
  // Senders 1 and 1025 both start at slot 433; whichever claims second moves on to 434 if that is
  // free.
  uint32_t at = (sender * 2654435761u) % ENTRIES;
  for (int probe = 0; probe < PROBES; ++probe, at = (at + 1) % ENTRIES) {
    auto& entry = entries[at];
    uint64_t seen = entry.key.load(std::memory_order_acquire);
    if (seen == key) return &entry;
    if (seen != 0) continue;
    // Entries are only freed all together by Clear, so a free slot ends the search: a claim would
    // have taken it.
    if constexpr (!CLAIM) {
      // A failed exchange loads the winner's key into `seen`. If another thread just claimed the
      // slot for the same sender, both share it; otherwise the probe goes on.
      return static_cast<decltype(&entry)>(nullptr);
    } else if (entry.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel) ||
               seen == key) {
      return &entry;
    }
  }
  return static_cast<decltype(&entries[0])>(nullptr);
}

SenderStats::Entry& SenderStats::Lookup(uint32_t sender) {
  Entry* entry = Probe<true>(entries, sender);
  // The overflow entry is used once all 32 probed slots belong to other senders, which can happen
  // before all 1024 are taken.
  return entry != nullptr ? *entry : overflow;
}

void SenderStats::QueuedPosts::Flush() {
  // Without an entry the count is dropped, which ForgetBlocks relies on.
  if (entry != nullptr) {
    entry->queued.fetch_add(count.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  entry = nullptr;
  count.store(0, std::memory_order_relaxed);
  // With no table set, the thread's next queued post fails the comparison in CountQueued and comes
  // through SwitchQueued.
  table.store(nullptr, std::memory_order_relaxed);
  sender.store(0, std::memory_order_relaxed);
}

SenderStats::~SenderStats() { ForgetBlocks(); }

void SenderStats::SwitchQueued(uint32_t sender) {
  QueuedPosts* mine = PerThread<QueuedPosts>::Mine();
  Entry& entry = Lookup(sender);
  std::lock_guard<std::mutex> lock(PerThread<QueuedPosts>::Lock());
  if (mine == nullptr) {  // the thread is ending
    entry.queued.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The old count goes through the block's own entry pointer, so it lands correctly even if it
  // belongs to another table. The new count starts at 1 for the post being made.
  mine->Flush();
  mine->entry = &entry;
  mine->count.store(1, std::memory_order_relaxed);
  mine->sender.store(sender, std::memory_order_relaxed);
  mine->table.store(this, std::memory_order_relaxed);
}

void SenderStats::ForgetBlocks() {
  std::lock_guard<std::mutex> lock(PerThread<QueuedPosts>::Lock());
  PerThread<QueuedPosts>::ForEach([this](QueuedPosts& block) {
    if (block.table.load(std::memory_order_relaxed) != this) return;
    // Cleared before the flush so that the pending count is discarded, not added to an entry about
    // to be reset or destroyed.
    block.entry = nullptr;
    block.Flush();
  });
}

uint64_t SenderStats::Posted(uint32_t sender) const {
  const Entry* entry = Find(sender);
  if (entry == nullptr) return 0;
  // Held across both sums, so a flush cannot move a count between them and have it missed or added
  // twice. With 40 flushed, 2 refused and 5 still in a block, the result is 47.
  std::lock_guard<std::mutex> lock(PerThread<QueuedPosts>::Lock());
  uint64_t total =
      entry->queued.load(std::memory_order_relaxed) + entry->other.load(std::memory_order_relaxed);
  for (const auto& n : entry->refused) total += n.load(std::memory_order_relaxed);
  PerThread<QueuedPosts>::ForEach([&](const QueuedPosts& block) {
    if (block.table.load(std::memory_order_relaxed) == this &&
        block.sender.load(std::memory_order_relaxed) == sender)
      total += block.count.load(std::memory_order_relaxed);
  });
  return total;
}

void SenderStats::CountUnqueued(Entry& entry, int32_t verdict) {
  const int refusal = RefusalIndex(verdict);
  if (refusal >= 0) {
    entry.refused[refusal].fetch_add(1, std::memory_order_relaxed);
  } else {
    entry.other.fetch_add(1, std::memory_order_relaxed);
  }
}

const SenderStats::Entry* SenderStats::Find(uint32_t sender) const {
  return Probe<false>(entries, sender);
}

uint32_t SenderStats::NextGeneration() {
  static std::atomic<uint32_t> generations{0};
  // Numbering starts at 1: a thread's empty cache in For has key 0, which sender 0 under
  // generation 0 would match.
  return generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

void SenderStats::Clear() {
  // Blocks go first, so none keeps a pointer to an entry that another sender may claim next; the
  // new generation then invalidates the entries cached by For.
  ForgetBlocks();
  generation.store(NextGeneration(), std::memory_order_relaxed);
  for (Entry& entry : entries) {
    entry.key.store(0, std::memory_order_relaxed);
    entry.queued.store(0, std::memory_order_relaxed);
    entry.other.store(0, std::memory_order_relaxed);
    for (auto& refused : entry.refused) refused.store(0, std::memory_order_relaxed);
  }
}
