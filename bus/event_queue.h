// First-in first-out queue of EventRecords, held by value in a chain of
// fixed-size blocks. Not synchronised: the core guards it with queueMutex.
//
// A backlog costs its records and a fraction of one block, never more: the
// queue grows a block at a time without moving what it holds, and gives each
// drained block back (keeping one spare, so a queue that runs near a block
// boundary does not allocate per event). Steady traffic reuses the same
// block and allocates nothing.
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
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  bool empty() const { return count_ == 0; }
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
    if (--count_ == 0) {
      // Empty: start over at the front of the block at hand.
      while (head_ != tail_) Recycle(std::exchange(head_, head_->next));
      headIndex_ = tailIndex_ = 0;
    } else if (headIndex_ == Block::kRecords) {
      Recycle(std::exchange(head_, head_->next));
      headIndex_ = 0;
    }
  }
  void swap(EventQueue& other) {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(headIndex_, other.headIndex_);
    std::swap(tailIndex_, other.tailIndex_);
    std::swap(count_, other.count_);
  }

 private:
  struct Block {
    static constexpr size_t kRecords = 256;
    Block* next = nullptr;
    EventRecord records[kRecords];
  };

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

  Block* head_ = nullptr;   // oldest block; its live records start at headIndex_
  Block* tail_ = nullptr;   // newest block; its free slots start at tailIndex_
  Block* spare_ = nullptr;  // one drained block kept for reuse
  size_t headIndex_ = 0;
  size_t tailIndex_ = 0;
  size_t count_ = 0;
};
