// One posting thread's lane of queued events: a chain of fixed-size blocks
// that exactly one producer appends to and exactly one consumer (the
// dispatcher, or the stop once the dispatcher has ended) takes from, without
// a lock. The hand-off (bus/hand_off.h) gives every posting thread a lane of
// its own and merges the lanes by the ticket each event carries.
//
// The two ends share two words: `published`, the count of events the
// producer has written (a release store after each), and a block's `next`,
// written by the producer before it publishes the first event in the new
// block. The consumer reads an event only after an acquire load of
// `published` that covers it, and follows `next` only from a block whose
// every slot it has taken, which the producer no longer touches: the
// consumer frees or recycles that block. One drained block is kept as a
// spare for the producer (exchanged through `spare`), so a lane that runs
// near a block boundary does not allocate per event.
//
// A backlog costs its events and a fraction of one block, never more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "plugin/qvplugin.h"

// What the dispatcher delivers: the event as it is copied into a
// WriteRequest, and its place in the order of all posts.
struct QueuedEvent {
  uint64_t ticket;  // HOLE_TICKET set: a place that carries no event
  EventBody body;
};

constexpr uint64_t HOLE_TICKET = uint64_t{1} << 63;

class PostLane {
 public:
  PostLane() = default;
  ~PostLane() {
    while (head != nullptr) delete std::exchange(head, head->next.load(std::memory_order_relaxed));
    delete spare.load(std::memory_order_relaxed);
  }
  PostLane(const PostLane&) = delete;
  PostLane& operator=(const PostLane&) = delete;

  // Producer. Makes sure that the next Publish has a slot to write; false,
  // with nothing changed, when no block can be allocated. No exception: the
  // lane grows inside a module's call of the host callback.
  bool Reserve() {
    if (tail != nullptr && tailIndex < Block::EVENTS) [[likely]]
      return true;
    Block* block = spare.exchange(nullptr, std::memory_order_acquire);
    if (block == nullptr) block = new (std::nothrow) Block;
    if (block == nullptr) return false;
    block->next.store(nullptr, std::memory_order_relaxed);
    if (tail == nullptr) {
      // The first block; the lane reaches the consumer only after this,
      // through the hand-off's registration lock.
      head = block;
    } else {
      tail->next.store(block, std::memory_order_release);
    }
    tail = block;
    tailIndex = 0;
    return true;
  }
  // Producer, after Reserve: appends the event under `ticket`.
  void Publish(uint64_t ticket, const EventRecord& record) {
    QueuedEvent& slot = tail->slots[tailIndex++];
    slot.ticket = ticket;
    std::memcpy(&slot.body, &record.length, sizeof(EventBody));
    published.store(++produced, std::memory_order_release);
  }

  // Producer, after Reserve: an empty place under `ticket`, for a post that
  // took its ticket but may not be delivered.
  void PublishHole(uint64_t ticket) {
    QueuedEvent& slot = tail->slots[tailIndex++];
    slot.ticket = ticket | HOLE_TICKET;
    slot.body.length = 0;
    slot.body.data = nullptr;
    published.store(++produced, std::memory_order_release);
  }

  // Consumer. The oldest event not yet taken, or null when the producer has
  // published none since. Reloads the producer's count only once the events
  // it last showed are taken.
  const QueuedEvent* Head() {
    if (seen == taken) {
      seen = published.load(std::memory_order_acquire);
      if (seen == taken) return nullptr;
    }
    if (headIndex == Block::EVENTS) {
      // Every slot of this block is taken and more events follow, so the
      // producer linked the next block before publishing them and has left
      // this one for good.
      Block* drained = std::exchange(head, head->next.load(std::memory_order_acquire));
      headIndex = 0;
      drained->next.store(nullptr, std::memory_order_relaxed);
      delete spare.exchange(drained, std::memory_order_acq_rel);
    }
    return &head->slots[headIndex];
  }
  // Consumer, after Head returned an event: takes it.
  void Pop() {
    ++headIndex;
    ++taken;
  }

 private:
  struct Block {
    static constexpr size_t EVENTS = 64;  // 12 KiB of events on a 64-bit build
    QueuedEvent slots[EVENTS];
    std::atomic<Block*> next{nullptr};
  };

  // Consumer's end, on lines of its own: it moves with every event taken.
  alignas(64) Block* head = nullptr;
  size_t headIndex = 0;
  uint64_t taken = 0;  // events taken
  uint64_t seen = 0;   // published as last loaded

  // Producer's end.
  alignas(64) Block* tail = nullptr;
  size_t tailIndex = 0;
  uint64_t produced = 0;
  std::atomic<uint64_t> published{0};
  std::atomic<Block*> spare{nullptr};
};
