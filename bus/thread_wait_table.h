// Pacing of read streams.
//
// Every call thread that serves a Read with a stream key registers a Waiter
// for the length of the call. A paced post (an event with the key and a
// payload, posted by that thread) first takes the Waiter's semaphore, which
// starts at 1, and then records the payload copy in `awaited`; FreePayload
// gives the semaphore back when that copy is freed. So a thread has at most
// one paced payload in flight, and its next paced post waits for the last.
//
// The table and every Waiter's `awaited` are guarded by the core's
// streamMutex, which the table is given at construction (the same lock
// guards the cancelled stream keys). The semaphore is waited on with no lock
// held, only by the waiter's own thread.
//
// Pacing ends when the core stops taking events: EndPacing wakes every
// waiter, and from then on a paced post never waits (admission refuses it),
// so no poster is left blocked on a payload that may never be freed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>

#include "support/mutex.h"
#include "support/semaphore.h"

struct Waiter {
  Semaphore semaphore{1};
  void* awaited = nullptr;  // guarded by streamMutex
  // While a paced post has waited long (bus/pacing_watch.cpp): since when
  // (steady-clock ns, 0 otherwise), its module's call-word slot and its key.
  // Written by the waiting thread, read by the statistics under streamMutex.
  std::atomic<int64_t> stalledSinceNs{0};
  std::atomic<uint16_t> stalledSlot{0};
  std::atomic<uint32_t> stalledKey{0};
};

class ThreadWaitTable {
 public:
  explicit ThreadWaitTable(Mutex& streamMutex) : streamMutex(streamMutex) {}

  // By a Read call thread before and after its call. No-ops for key 0.
  void RegisterWaiter(uint32_t streamKey, pthread_t thread) EXCLUDES(streamMutex);
  void UnregisterWaiter(uint32_t streamKey, pthread_t thread) EXCLUDES(streamMutex);

  // Ends pacing: wakes every thread that waits and makes later paced posts
  // refused instead of waiting (Ended). ResumePacing undoes it for the
  // core's next start.
  void EndPacing() EXCLUDES(streamMutex);
  void ResumePacing() EXCLUDES(streamMutex);
  bool Ended() REQUIRES(streamMutex) { return ended; }

  // Tells the lock analysis that the caller holds the core's streamMutex,
  // which this table knows by a name of its own: the caller locks it as the
  // core's member and then calls this.
  void AssertLocked() ASSERT_CAPABILITY(streamMutex) {}

  // Destroys every Waiter. Only once no thread can be inside admission
  // (the host gate is closed): a call thread still inside a module then
  // finds no Waiter, and one that comes back does not unregister.
  void Clear() EXCLUDES(streamMutex);

  // The Waiter of the calling thread, or null. Caller holds streamMutex.
  Waiter* FindWaiter() REQUIRES(streamMutex);

  // Records the paced payload of `waiter`. Caller holds streamMutex.
  void SetAwaited(Waiter* waiter, void* buffer) REQUIRES(streamMutex);

  // Frees `buffer` with freeBuffer() and then wakes the thread that awaits
  // it, if any. The waiter is detached from the buffer before the memory is
  // freed, so an address that the allocator hands out again at once can never
  // wake the wrong thread. Takes streamMutex only while some thread awaits a
  // payload at all.
  template <class Free>
  void FreeAndWake(void* buffer, Free freeBuffer) EXCLUDES(streamMutex) {
    // A payload is recorded as awaited before its event is queued, and freed
    // only after the event was taken from the queue, so a thread that awaits
    // this buffer is always counted here.
    if (awaiting.load() == 0) {
      freeBuffer();
      return;
    }
    MutexLock lock(&streamMutex);
    // Each payload copy belongs to one post, so at most one thread awaits it.
    Waiter* woken = nullptr;
    for (auto& entry : waiters) {
      if (entry.second->awaited == buffer) {
        woken = entry.second.get();
        woken->awaited = nullptr;
        awaiting.fetch_sub(1);
        break;
      }
    }
    freeBuffer();
    if (woken != nullptr) woken->semaphore.Post();
  }

  // Calls visit(waiter) for every Waiter whose paced post has waited long,
  // holding streamMutex.
  template <class Visit>
  void ForEachStalled(Visit visit) EXCLUDES(streamMutex) {
    MutexLock lock(&streamMutex);
    for (auto& entry : waiters)
      if (entry.second->stalledSinceNs.load(std::memory_order_relaxed) != 0) visit(*entry.second);
  }

 private:
  friend class CoreTestAccess;  // tests look at the state
  Mutex& streamMutex;
  std::map<pthread_t, std::unique_ptr<Waiter>> waiters GUARDED_BY(streamMutex);
  bool ended GUARDED_BY(streamMutex) = false;
  // How many Waiters have a payload in flight; lets FreePayload skip the lock
  // in the common case. Written under streamMutex.
  std::atomic<int> awaiting{0};
};
