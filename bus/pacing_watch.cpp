// The wait of a paced post, watched.
//
// A paced post waits until the payload of its thread's previous paced post
// is freed. A module that keeps that frame until the next one arrives (a
// gate comparing each frame with the last) therefore stops the stream for
// good: the next frame waits for the last to be released, and the last is
// released only when the next arrives. Nothing else shows it, so a wait that
// passes PACING_WARNING_MS is logged with who holds the frame, the wait is
// marked for the statistics (SIGUSR1), and a line follows when it goes on.
//
// Runs on the posting call thread, with no lock held while it waits.
#include <wx/log.h>
#include <wx/thread.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/call_word.h"
#include "bus/thread_wait_table.h"
#include "support/thread_log_target.h"

namespace {

constexpr int PACING_WARNING_MS = 2000;

// Call threads log at once, not when the main thread flushes.
class CallThreadLog {
 public:
  CallThreadLog() {
    if (!wxThread::IsMain()) target.emplace();
  }

 private:
  std::optional<ThreadLogTarget> target;
};

wxString PosterName() {
  const uint64_t word = call_word::Current().load(std::memory_order_relaxed);
  const char* name =
      call_word::Running(word) ? call_word::SlotName(call_word::Slot(word)) : nullptr;
  return name != nullptr ? wxString::FromUTF8(name) : wxString("?");
}

}  // namespace

wxString Bus::HolderNames(void* buffer) {
  const PayloadTable::Holding holding = payloadTable.HoldersOf(buffer);
  wxString retained, inCall;
  modules.WalkIf([] { return true; },
                 [&](const BusModule& module) {
                   for (uint32_t id : holding.retainedBy)
                     if (module.info.id == id)
                       retained += (retained.empty() ? "plugin " : ", plugin ") + module.fileName;
                   if (holding.inCallOf != 0 && module.info.id == holding.inCallOf)
                     inCall = "plugin " + module.fileName;
                 });
  if (!retained.empty()) return "retained by " + retained;
  if (!inCall.empty()) return "in a call of " + inCall;
  return holding.inDispatch ? wxString("still being delivered") : wxString("still queued");
}

void Bus::WaitForPreviousFrame(Waiter& waiter, uint32_t streamKey) {
  if (waiter.semaphore.Wait(PACING_WARNING_MS)) return;
  void* previous = nullptr;
  {
    MutexLock lock(&streamMutex);
    previous = waiter.awaited;
  }
  const auto since =
      std::chrono::steady_clock::now() - std::chrono::milliseconds(PACING_WARNING_MS);
  const wxString poster = PosterName();
  waiter.stalledKey.store(streamKey, std::memory_order_relaxed);
  waiter.stalledSlot.store(call_word::Slot(call_word::Current().load(std::memory_order_relaxed)),
                           std::memory_order_relaxed);
  waiter.stalledSinceNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count(),
      std::memory_order_relaxed);
  {
    CallThreadLog target;
    try {
      wxLogWarning("plugin %s posting on stream 0x%08lX has waited %d s for its previous frame, %s",
                   poster, static_cast<unsigned long>(streamKey), PACING_WARNING_MS / 1000,
                   HolderNames(previous));
    } catch (const std::bad_alloc&) {
    }
  }
  waiter.semaphore.Wait();
  waiter.stalledSinceNs.store(0, std::memory_order_relaxed);
  bool ended = false;
  {
    MutexLock lock(&streamMutex);
    threadWaitTable.AssertLocked();
    ended = threadWaitTable.Ended();
  }
  if (ended) return;  // the stop woke it: it does not go on
  CallThreadLog target;
  try {
    wxLogWarning("plugin %s posting on stream 0x%08lX went on after %.1f s", poster,
                 static_cast<unsigned long>(streamKey),
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  } catch (const std::bad_alloc&) {
  }
}

void Bus::LogStalledPosts() {
  struct Stalled {
    uint16_t slot;
    uint32_t key;
    int64_t sinceNs;
    void* awaited;  // an identity for HolderNames, never followed
  };
  std::vector<Stalled> stalled;
  threadWaitTable.ForEachStalled([&](const Waiter& waiter) {
    stalled.push_back({waiter.stalledSlot.load(std::memory_order_relaxed),
                       waiter.stalledKey.load(std::memory_order_relaxed),
                       waiter.stalledSinceNs.load(std::memory_order_relaxed), waiter.awaited});
  });
  const int64_t now = call_word::NowNs();
  for (const Stalled& s : stalled) {
    const char* name = call_word::SlotName(s.slot);
    wxLogMessage(
        "statistics: plugin %s posting on stream 0x%08lX has waited %.0f s for its "
        "previous frame, %s",
        name != nullptr ? wxString::FromUTF8(name) : wxString("?"),
        static_cast<unsigned long>(s.key), (now - s.sinceNs) / 1e9, HolderNames(s.awaited));
  }
}
