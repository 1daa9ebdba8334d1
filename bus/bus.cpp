// The bus's start and stop steps, and the freeing of payload copies.
#include "bus/bus.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "bus/payload_memory.h"

namespace {

// How long the dispatcher's last pass may deliver what was queued when the
// stop arrived and the replies its calls post. A guard against a runaway
// (modules answering each other for ever), long enough that a stop behind a
// slow module still delivers everything it should.
constexpr std::chrono::seconds LAST_PASS_BUDGET(10);
// A queue past the backlog marks when the stop arrives is a flood that the
// last pass could not deliver anyway: a subscriber that takes 10 ms per event
// behind a full queue would hold the stop for hours. It gets a second.
constexpr std::chrono::seconds BACKLOG_LAST_PASS_BUDGET(1);

// Payloads that a module whose call outlived the unload grace time retained.
// The call may still read them, so they are never freed; the list keeps them
// reachable (a leak checker sees them as kept, not lost) for the process's
// life. Like the module's library, which stays mapped.
struct Kept {
  Mutex mutex;
  std::vector<void*> buffers GUARDED_BY(mutex);
};
void KeepForever(void* buffer) {
  static auto* kept = new Kept;  // never destroyed: calls may outlive static destruction
  MutexLock lock(&kept->mutex);
  kept->buffers.push_back(buffer);
}

}  // namespace

void Bus::Open(const QueueLimits& limits) {
  triggerObject.Reset();
  wakeTrigger.store(&triggerObject);
  threadWaitTable.ResumePacing();
  lastPassDeadline.store(0);
  senderStats.Clear();
  moduleLog.Reset(std::getenv("QV_LOG"));
  handOff.Open(limits);
}

void Bus::BeginLastPass() {
  // A backlog: past the watch's marks, or past half the queue's bound when
  // the bound is lower (under a memory limit).
  const QueueLimits limits = handOff.Limits();
  const bool backlog = handOff.Depth() >= std::min(BACKLOG_EVENTS, limits.events / 2) ||
                       handOff.Bytes() >= std::min(BACKLOG_BYTES, limits.payloadBytes / 2);
  const auto deadline =
      std::chrono::steady_clock::now() + (backlog ? BACKLOG_LAST_PASS_BUDGET : LAST_PASS_BUDGET);
  lastPassDeadline.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

size_t Bus::DiscardQueued(bool afterLastPass) {
  // Oldest first, through FreePayload, so that a call thread that awaits one
  // of the copies is woken. Admission is closed and the dispatcher has
  // ended: this thread is the queue's consumer now, and nothing joins it.
  const size_t undelivered = handOff.Drain(
      [this](const QueuedEvent& event) { FreePayload(event.body.data, event.body.length); });
  // Logged once the copies are freed: a flood can have taken all the memory
  // there is, and the message needs some.
  if (afterLastPass && undelivered != 0) {
    if (lastPassCut.empty()) {
      wxLogWarning("stopping: %zu queued events not delivered", undelivered);
    } else {
      wxLogWarning("stopping: %zu queued events not delivered; %s was being called", undelivered,
                   lastPassCut);
    }
  }
  lastPassCut.clear();
  return undelivered;
}

void Bus::Reset() {
  handOff.Reset();
  threadWaitTable.Clear();
}

void Bus::FreeRetainedPayloads(const std::unordered_set<uint32_t>& keep,
                               std::unordered_map<uint32_t, size_t>& retainedBy) {
  // A module whose library is gone can no longer use its copies; one whose
  // call is still running keeps them, since that call may still read them.
  for (const PayloadTable::Held& held : payloadTable.TakeAll()) {
    bool kept = false;
    for (uint32_t holder : held.holders) {
      if (keep.count(holder) != 0) kept = true;
      ++retainedBy[holder];
    }
    if (kept) {
      KeepForever(held.buffer);
    } else {
      FreePayload(held.buffer, held.length);
    }
  }
}

void Bus::FreePayload(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  threadWaitTable.FreeAndWake(buffer, [buffer, length] { FreePayloadCopy(buffer, length); });
}
