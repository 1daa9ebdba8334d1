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
// no allocation of its own. All state is guarded by `mutex`, which is held
// only inside the operations.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "support/mutex.h"

class PayloadTable {
 public:
  PayloadTable();

  // Records that `holder` holds `buffer`; does nothing for a null buffer.
  void AddHold(void* buffer, uint32_t holder) EXCLUDES(mutex);

  // Removes every hold of `holder` on `buffer`. True when that gave up the
  // last hold on a tracked buffer, which the caller must then free; also true
  // for a null buffer (nothing to free). False for a buffer not in the table.
  bool ReleaseHold(void* buffer, uint32_t holder) EXCLUDES(mutex);

  // Number of buffers with at least one hold.
  size_t HeldBuffers() EXCLUDES(mutex);

  // Empties the table and returns the buffers that were still held.
  std::vector<void*> TakeAll() EXCLUDES(mutex);

 private:
  // The holders of one buffer: a few inline, more in `overflow`.
  struct Holders {
    static constexpr int kInline = 6;
    uint32_t inlineIds[kInline];
    int inlineCount = 0;
    std::vector<uint32_t> overflow;

    void Add(uint32_t id);
    // Removes every entry equal to id; returns how many were removed.
    int Remove(uint32_t id);
    bool Empty() const { return inlineCount == 0 && overflow.empty(); }
  };

  Mutex mutex;
  std::unordered_map<void*, Holders> holds GUARDED_BY(mutex);
};
