// Per-thread blocks of counters, for counts that every event would otherwise
// bump with a locked instruction on a shared cache line.
//
// Each thread that asks gets a Block of its own, registered in a list that
// readers walk under the list's lock. The thread is the block's only writer
// (relaxed loads and stores suffice); readers add up the blocks. When the
// thread ends, Block::Retire() runs under the lock (to fold the block into
// totals that outlive it) and the block is freed.
//
// Lifetime: a block lives from its thread's first Mine() to the thread's end.
// After the thread's own thread-local destructors began (a free during the
// thread's exit, static destruction on the main thread), Mine() returns null
// and the caller counts the slow way. Everything else is static with
// constant initialisation, so it is usable during static destruction too.
// A process that forks keeps the parent's blocks as they were.
#pragma once

#include <mutex>
#include <new>

template <class Block>
class PerThread {
 public:
  // The calling thread's block; null once the thread is ending, or if no
  // memory is left for a new one.
  static Block* Mine() {
    Node* node = mine_;
    if (node == nullptr) [[unlikely]]
      node = Register();
    return node;
  }

  // The lock under which blocks are registered, retired and walked. Hold it
  // for ForEach, and for anything that must not run alongside a Retire().
  static std::mutex& Lock() { return mutex_; }

  // Calls visit(block) for every live thread's block. Requires Lock().
  template <class Visit>
  static void ForEach(Visit visit) {
    for (Node* node = head_; node != nullptr; node = node->next) visit(static_cast<Block&>(*node));
  }

 private:
  // A cache line (or more) of its own: blocks of different threads are
  // written at once, and blocks allocated one after the other would
  // otherwise share lines.
  struct alignas(64) Node : Block {
    Node* next = nullptr;  // guarded by mutex_
    Node* prev = nullptr;
  };
  // Retires and frees the thread's block when the thread ends.
  struct Reaper {
    bool armed = false;
    ~Reaper() {
      Node* node = mine_;
      ended_ = true;
      mine_ = nullptr;
      if (node == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        node->Retire();
        if (node->prev != nullptr) node->prev->next = node->next;
        else head_ = node->next;
        if (node->next != nullptr) node->next->prev = node->prev;
      }
      delete node;
    }
  };

  static Node* Register() {
    if (ended_) return nullptr;
    Node* node = new (std::nothrow) Node;
    if (node == nullptr) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      node->next = head_;
      if (head_ != nullptr) head_->prev = node;
      head_ = node;
    }
    reaper_.armed = true;  // constructs the reaper, whose destructor runs at thread exit
    mine_ = node;
    return node;
  }

  static inline std::mutex mutex_;  // trivially destroyed
  static inline Node* head_ = nullptr;
  static inline thread_local Node* mine_ = nullptr;
  static inline thread_local bool ended_ = false;
  static inline thread_local Reaper reaper_;
};
