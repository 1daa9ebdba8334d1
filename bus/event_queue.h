// First-in first-out queue of EventRecords, held by value in a ring buffer
// that doubles when full. Not synchronised: the core guards it with
// queueMutex.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "plugin/qvplugin.h"

class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void push_back(const EventRecord& record) {
    if (count_ == capacity_) Grow();
    slots_[(head_ + count_) & (capacity_ - 1)] = record;
    ++count_;
  }
  const EventRecord& front() const { return slots_[head_]; }
  void swap(EventQueue& other) {
    slots_.swap(other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
  }

 private:
  void Grow() {
    size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    std::unique_ptr<EventRecord[]> slots(new EventRecord[capacity]);
    for (size_t i = 0; i < count_; ++i) slots[i] = slots_[(head_ + i) & (capacity_ - 1)];
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<EventRecord[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t count_ = 0;
};
