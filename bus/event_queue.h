// First-in first-out queue of EventRecords, held by value in a chain of
// fixed-size blocks. Not synchronised: the core guards it with queueMutex.
//
// A backlog costs its records and a fraction of one block, never more: the
// queue grows a block at a time without moving what it holds, and gives each
// drained block back (keeping one spare, so a queue that runs near a block
// boundary does not allocate per event). Steady traffic reuses the same
// blocks and allocates nothing.
//
// One consumer may take records in batches: Claim (under the lock) hands it
// every record queued so far, and it takes them one by one with TakeClaimed
// without the lock while producers keep pushing behind them. This works
// because the two ends never share a field: producers write only the tail
// (tail_, tailIndex_, a new block's link) and slots past the last record; the
// consumer reads only claimed slots and moves only the head (head_,
// headIndex_), and it follows a block's link only to reach records that were
// claimed, whose block was linked before the Claim. The records it has taken
// still count in size() until its next Claim or EndClaim, under the lock
// again, settles them: a bound checked against size() may refuse a little
// early, never late. front/pop_front serve a caller that holds the lock and
// has no claim outstanding (tests, and the stop's discard once the consumer
// has ended).
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "plugin/qvplugin.h"

class EventQueue {
 public:
  EventQueue() = default;
  ~EventQueue() {
    while (head_ != nullptr) delete std::exchange(head_, head_->next);
    delete spare_;
    delete consumerSpare_;
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  bool empty() const { return count_ == 0; }
  // Records queued, including those a consumer has taken since its last
  // Claim or EndClaim.
  size_t size() const { return count_; }

  // False, with nothing queued, when a new block cannot be allocated.
  bool push_back(const EventRecord& record) {
    if ((tail_ == nullptr || tailIndex_ == Block::kRecords) && !AppendBlock()) return false;
    tail_->records[tailIndex_++] = record;
    ++count_;
    return true;
  }
  const EventRecord& front() const { return head_->records[headIndex_]; }
  void pop_front() {
    ++headIndex_;
    --count_;
    Normalize();
  }

  // Consumer side. Claim and EndClaim with the lock held: Claim settles what
  // was taken since the last Claim and returns how many records may now be
  // taken without the lock; EndClaim settles and gives up the rest of the
  // claim (they stay queued, first in line).
  size_t Claim() {
    Settle();
    claimed_ = count_;
    return claimed_;
  }
  void EndClaim() {
    Settle();
    claimed_ = 0;
  }
  // Without the lock, while claimed records are left: copies the oldest
  // claimed record out and takes it from the queue.
  void TakeClaimed(EventRecord& record) {
    record = head_->records[headIndex_];
    ++taken_;
    --claimed_;
    if (++headIndex_ == Block::kRecords && claimed_ != 0) {
      // More claimed records follow, so the next block was linked before the
      // Claim and no producer can reach this one any more.
      Block* drained = std::exchange(head_, head_->next);
      headIndex_ = 0;
      if (consumerSpare_ == nullptr) {
        consumerSpare_ = drained;
      } else {
        delete drained;
      }
    }
  }

  void swap(EventQueue& other) {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(consumerSpare_, other.consumerSpare_);
    std::swap(headIndex_, other.headIndex_);
    std::swap(tailIndex_, other.tailIndex_);
    std::swap(count_, other.count_);
    std::swap(claimed_, other.claimed_);
    std::swap(taken_, other.taken_);
  }

 private:
  struct Block {
    static constexpr size_t kRecords = 256;
    Block* next = nullptr;
    EventRecord records[kRecords];
  };

  // Under the lock: counts the consumer's taken records out, hands its spare
  // block to the producers, and moves the head past a drained block.
  void Settle() {
    count_ -= taken_;
    taken_ = 0;
    if (spare_ == nullptr) spare_ = std::exchange(consumerSpare_, nullptr);
    Normalize();
  }

  // The head never rests at the end of a block: empty, the queue starts over
  // at the front of the block at hand; otherwise the head moves on.
  void Normalize() {
    if (count_ == 0) {
      while (head_ != tail_) Recycle(std::exchange(head_, head_->next));
      headIndex_ = tailIndex_ = 0;
    } else if (headIndex_ == Block::kRecords) {
      Recycle(std::exchange(head_, head_->next));
      headIndex_ = 0;
    }
  }

  bool AppendBlock() {
    // No exception: the queue grows on posting threads, inside a module's
    // call of the host callback.
    Block* block = spare_ != nullptr ? std::exchange(spare_, nullptr) : new (std::nothrow) Block;
    if (block == nullptr) return false;
    block->next = nullptr;
    if (tail_ == nullptr) {
      head_ = block;
      headIndex_ = 0;
    } else {
      tail_->next = block;
    }
    tail_ = block;
    tailIndex_ = 0;
    return true;
  }

  void Recycle(Block* block) {
    if (spare_ == nullptr) {
      spare_ = block;
    } else {
      delete block;
    }
  }

  // The consumer's end and the producers' end sit on cache lines of their
  // own: taking a claimed record writes the head on every event, and would
  // otherwise pull the line that the next push needs away from the poster.
  alignas(64) Block* head_ = nullptr;  // oldest block; its live records start at headIndex_
  size_t headIndex_ = 0;
  Block* consumerSpare_ = nullptr;  // one block the consumer drained since its last Settle
  size_t claimed_ = 0;              // consumer: claimed records not yet taken
  size_t taken_ = 0;                // consumer: records taken since the last Settle

  alignas(64) Block* tail_ = nullptr;  // newest block; its free slots start at tailIndex_
  size_t tailIndex_ = 0;
  Block* spare_ = nullptr;  // one drained block kept for the producers
  size_t count_ = 0;        // records queued, including those taken but not yet settled
};
