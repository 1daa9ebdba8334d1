// Per-thread blocks of counters, for counts that every event would otherwise
// bump with a locked instruction on a shared cache line.
//
// Each thread that asks gets a Block of its own, registered in a list that
// readers walk under the list's lock. The thread is the block's only writer
// (relaxed loads and stores suffice); readers add up the blocks. When the
// thread ends, Block::Retire() runs under the lock (to fold the block into
// totals that outlive it) and the block leaves the list.
//
// The block lives in the thread's own thread-local storage, not on the heap:
// the owner reaches it at a fixed offset from the thread pointer, with no
// pointer to load first, and Storage() skips even the registration check for
// a block that can tell by itself (docs/decisions.md says what that bought).
//
// Lifetime: a block is registered at its thread's first Mine() and leaves
// the list when the thread's thread-local destructors run. From then on
// (a free during the thread's exit, static destruction on the main thread)
// Mine() returns null and the caller counts the slow way. Everything is
// constant-initialised, so it is usable during static destruction too.
// A process that forks keeps the parent's blocks as they were.
#pragma once

#include <mutex>

template <class Block>
class PerThread {
 public:
  // The calling thread's block, registered at the first call; null once the
  // thread is ending.
  static Block* Mine() {
    if (!state.registered) [[unlikely]]
      return Register();
    return &state.node;
  }

  // The calling thread's block without the registration check, for a caller
  // whose block tells by its own contents whether Mine() was called for it
  // (a block that Mine() never returned, or one that Retire() emptied, still
  // holds its initial values; the caller then goes through Mine()).
  static Block& Storage() { return state.node; }

  // The lock under which blocks are registered, retired and walked. Hold it
  // for ForEach, and for anything that must not run alongside a Retire().
  static std::mutex& Lock() { return mutex; }

  // Calls visit(block) for every live thread's block. Requires Lock().
  template <class Visit>
  static void ForEach(Visit visit) {
    for (Node* node = head; node != nullptr; node = node->next) visit(static_cast<Block&>(*node));
  }

 private:
  // On lines of its own, apart from the thread's other thread-locals.
  struct alignas(64) Node : Block {
    Node* next = nullptr;  // guarded by mutex
    Node* prev = nullptr;
  };
  // The thread's block and whether it is in the list. Trivially destroyed:
  // the Reaper takes the block out of the list at thread exit.
  struct State {
    Node node;
    bool registered = false;
    bool ended = false;
  };
  struct Reaper {
    bool armed = false;
    ~Reaper() {
      state.ended = true;
      if (!state.registered) return;
      Node* node = &state.node;
      std::lock_guard<std::mutex> lock(mutex);
      node->Retire();
      if (node->prev != nullptr)
        node->prev->next = node->next;
      else
        head = node->next;
      if (node->next != nullptr) node->next->prev = node->prev;
      // From here on Mine() returns null: nobody reads this block any more.
      state.registered = false;
    }
  };

  static Block* Register() {
    if (state.ended) return nullptr;
    Node* node = &state.node;
    {
      std::lock_guard<std::mutex> lock(mutex);
      node->next = head;
      node->prev = nullptr;
      if (head != nullptr) head->prev = node;
      head = node;
    }
    reaper.armed = true;  // constructs the reaper, whose destructor runs at thread exit
    state.registered = true;
    return node;
  }

  static inline std::mutex mutex;  // trivially destroyed
  static inline Node* head = nullptr;
  static inline thread_local State state;
  static inline thread_local Reaper reaper;
};
