// Holds on shared payload copies.
//
// Every receiver of an event gets the same payload copy. The table records
// who still holds which copy: the dispatcher (CORE_ID) for the length of an
// event's dispatch, each module for the length of its delivery call, and a
// module that returned `retain` until it posts a release. The holder that
// gives up the last hold frees the copy (through Core::FreePayload).
//
// A copy enters the table with the dispatcher's first hold and leaves it with
// its last; the table is therefore also the record of the live, dispatched
// copies: a release that names anything else (a second release, a pointer
// that never was a payload, a copy still waiting in the queue) frees nothing.
//
// Each entry keeps its holders with it, so a hold costs one hash lookup and
// no allocation of its own.
//
// The copy in dispatch (one at a time: there is one dispatcher) keeps its
// short-lived holds out of the map. Between BeginDispatch and EndDispatch the
// dispatcher's own hold is implied by `dispatching`, and the hold of the
// module whose delivery call is running is one word, `callHold`; only a hold
// that outlives its call (retain) goes into the map. An event that nobody
// retains therefore costs no lock and no lookup. Releases see the same holds
// either way: ReleaseHold gives up the running call's hold as it would give
// up a map entry, and a release can never give up the dispatcher's hold,
// which only EndDispatch ends (a module posting with the core's identity
// cannot free a copy while it is being delivered).
//
// `callHold` is also the dispatcher's call word (bus/call_word.h): the hold
// takes the owner's bits, the call's marks the rest, so one store gives the
// receiver its hold and marks the call for the call watch and the crash
// report.
//
// The map and the retained-call hand-over are guarded by `mutex`, which is
// held only inside the operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "bus/call_word.h"
#include "support/mutex.h"

class PayloadTable {
 public:
  PayloadTable();

  // Removes every hold of `holder` on `buffer`. True when that gave up the
  // last hold on a tracked buffer, which the caller must then free (its
  // length, as BeginDispatch was told, in *length if given); also true for a
  // null buffer (nothing to free). False for a buffer not in the table.
  bool ReleaseHold(void* buffer, uint32_t holder, size_t* length = nullptr) EXCLUDES(mutex);

  // The dispatcher's side, on the dispatcher thread only. BeginDispatch takes
  // the dispatcher's hold on a copy that has no holds yet (null: nothing to
  // hold, and the other calls do nothing). EnterCall and LeaveCall bracket
  // one delivery call to `holder`; LeaveCall with retain keeps the holder's
  // hold beyond the call unless the holder released it during the call.
  // EndDispatch gives up the dispatcher's hold: true when no hold is left
  // and the caller must free the copy.
  // BeginDispatch is told the copy's length, which a retained copy keeps in
  // the table until whoever frees it asks.
  void BeginDispatch(void* buffer, size_t length) EXCLUDES(mutex);
  // EnterCall's word is HoldWord(holder) with the call's marks (call_word::
  // Pack) in the other bits; it is stored whether or not a copy is in
  // dispatch, and LeaveCall clears it.
  // The owner's bits of the call word: the hold bit, then the holder's id.
  static constexpr int HOLDER_SHIFT = call_word::OWNER_SHIFT + 1;
  static_assert(HOLDER_SHIFT + 32 == call_word::TICK_SHIFT, "the holder fills the owner's bits");
  static constexpr uint64_t HOLD_BIT = uint64_t{1} << call_word::OWNER_SHIFT;
  static constexpr uint64_t HoldWord(uint32_t holder) {
    return uint64_t{holder} << HOLDER_SHIFT | HOLD_BIT;
  }
  void EnterCall(uint64_t word) EXCLUDES(mutex) { callHold.store(word, std::memory_order_release); }
  void LeaveCall(uint32_t holder, bool retain) EXCLUDES(mutex) {
    // The common end of a call, inline and on the straight path: nothing
    // retained in this dispatch, so the call's hold just ends.
    if (!retain && retainedInDispatch.empty()) [[likely]] {
      callHold.store(0, std::memory_order_release);
      return;
    }
    LeaveHeldCall(holder, retain);
  }
  bool EndDispatch() EXCLUDES(mutex);

  // For every module holder, how many buffers it holds beyond a running
  // call (retained and not yet released).
  std::unordered_map<uint32_t, size_t> HoldsByHolder() EXCLUDES(mutex);

  // The dispatcher's call word; lives as long as the table.
  std::atomic<uint64_t>& CallWord() { return callHold; }

  // Who holds `buffer` now: the modules that retained it (returned, CORE_ID
  // left out), whether it is in dispatch, and the module whose delivery call
  // has it then (0 for none). A buffer in neither is still queued, or gone.
  struct Holding {
    std::vector<uint32_t> retainedBy;
    bool inDispatch = false;
    uint32_t inCallOf = 0;
  };
  Holding HoldersOf(void* buffer) EXCLUDES(mutex);

  // A buffer still held, with every holder that holds it.
  struct Held {
    void* buffer;
    size_t length;
    std::vector<uint32_t> holders;
  };
  // Empties the table and returns the buffers that were still held.
  std::vector<Held> TakeAll() EXCLUDES(mutex);

  // Tests: while `fail` returns true, recording a retain fails as if memory
  // had run out. Null: no failures.
  using RetainFailureHook = bool (*)();
  static void SetRetainFailureHook(RetainFailureHook fail);

 private:
  friend class CoreTestAccess;  // tests look at the state
  // LeaveCall when the call retains the copy, or a holder retained it earlier
  // in this dispatch.
  void LeaveHeldCall(uint32_t holder, bool retain) EXCLUDES(mutex);
  // The holders of one buffer: a few inline, more in `overflow`.
  struct Holders {
    static constexpr int INLINE = 6;
    uint32_t inlineIds[INLINE];
    int inlineCount = 0;
    std::vector<uint32_t> overflow;
    size_t length = 0;  // the copy's

    void Add(uint32_t id);
    // Removes every entry equal to id; returns how many were removed.
    int Remove(uint32_t id);
    bool Empty() const { return inlineCount == 0 && overflow.empty(); }
  };

  // Removes holder's holds on `buffer` from the map; how many there were.
  int RemoveFromMap(void* buffer, uint32_t holder) REQUIRES(mutex);

  static uint32_t HolderOf(uint64_t word) { return static_cast<uint32_t>(word >> HOLDER_SHIFT); }

  Mutex mutex;
  std::unordered_map<void*, Holders> holds GUARDED_BY(mutex);

  // The copy in dispatch, or null. Written by the dispatcher; read by
  // ReleaseHold under `mutex`.
  std::atomic<void*> dispatching{nullptr};
  size_t dispatchingLength = 0;  // its length; the dispatcher's, copied to the map under `mutex`
  // HoldWord(holder) and the call's marks while the running call's hold
  // stands; without HOLD_BIT once that holder released it during the call;
  // 0 between calls. The dispatcher sets and takes it; ReleaseHold clears
  // HOLD_BIT under `mutex`; the call watch and the crash report read it.
  std::atomic<uint64_t> callHold{0};
  // Dispatcher thread only: the holders that retained the copy in dispatch,
  // so that a later call to a module with the same id knows to drop them.
  std::vector<uint32_t> retainedInDispatch;
  // Dispatcher thread only: a retain of the copy in dispatch could not be
  // recorded (no memory). No release can free the copy then, and freeing it
  // at the end of the dispatch would free it under the module that still
  // reads it, so it is kept for the process's life.
  bool keepForever = false;
};
