// The call watch: the one place that notices a module holding the bus up.
//
// There is one dispatcher, so a Write that takes long delays every module,
// and a Close that takes long delays the stop. Each pass looks at the call
// words (bus/call_word.h) of the dispatcher and of the start/stop thread:
// a call that has run for 2 s gets one warning naming the module, the entry
// point and the time so far, and once it has returned a line with the time
// it took. A queue past its high-water mark gets one warning per crossing,
// naming the module being called, and a line once it has drained to a
// quarter of the mark. Call threads (Read, IOCTL 1) are not watched: they
// run for as long as their stream by design.
#include <wx/log.h>

#include <new>

#include "bus/call_word.h"
#include "bus/queue_limits.h"
#include "housekeeping/housekeeping.h"
#include "support/thread.h"
#include "support/thread_log_target.h"

namespace {

constexpr int64_t STALL_NS = 2'000'000'000;

// Runs a log statement; false when it could not get the memory to format
// the message (a flood can take all there is), so that the caller keeps its
// state and says it again on the next pass.
template <class Log>
bool Logged(Log log) {
  try {
    log();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

wxString ModuleOf(uint64_t word) {
  const char* name = call_word::SlotName(call_word::Slot(word));
  return name != nullptr ? wxString::FromUTF8(name) : wxString("?");
}

}  // namespace

void Housekeeping::WatchCalls() {
  call_word::AdvanceTick();
  const int64_t now = call_word::NowNs();

  std::atomic<uint64_t>* const startStopWord = mainWord.load();
  const uint64_t words[2] = {
      host.DispatcherCall(),
      startStopWord != nullptr ? startStopWord->load(std::memory_order_relaxed) : 0};
  for (int i = 0; i < 2; ++i) {
    const uint64_t word = call_word::CallOf(words[i]);
    WatchedCall& seen = watched[i];
    if (seen.word != 0 && word != seen.word) {
      if (!Logged([&] {
            wxLogWarning("plugin %s entry %s returned after %.1f s", ModuleOf(seen.word),
                         call_word::EntryName(call_word::Entry(seen.word)),
                         (now - seen.startNs) / 1e9);
          }))
        continue;
      seen = WatchedCall{};
    }
    if (!call_word::Running(word) || word == seen.word) continue;
    const int64_t startNs = call_word::TickStartNs(call_word::StartTick(word, call_word::Tick()));
    if (now - startNs < STALL_NS) continue;
    if (Logged([&] {
          wxLogWarning("plugin %s entry %s has been running for %.1f s", ModuleOf(word),
                       call_word::EntryName(call_word::Entry(word)), (now - startNs) / 1e9);
        }))
      seen = {word, startNs};
  }

  const size_t events = host.QueuedEvents();
  const uint64_t bytes = host.QueuedBytes();
  if (!backlogged && (events >= BACKLOG_EVENTS || bytes >= BACKLOG_BYTES)) {
    const uint64_t word = words[0];
    backlogged = Logged([&] {
      const wxString culprit =
          call_word::Running(word)
              ? wxString::Format("plugin %s entry %s is being called", ModuleOf(word),
                                 call_word::EntryName(call_word::Entry(word)))
              : wxString("no plugin is being called");
      wxLogWarning("event queue backlog: %zu events, %llu payload bytes queued; %s", events,
                   static_cast<unsigned long long>(bytes), culprit);
    });
  } else if (backlogged && events <= BACKLOG_EVENTS / 4 && bytes <= BACKLOG_BYTES / 4) {
    backlogged = !Logged([&] { wxLogWarning("event queue drained: %zu events queued", events); });
  }
}

void Housekeeping::RunStopWatch(Thread& thread) {
  ThreadLogTarget log;
  while (!thread.Relax(SCHEDULER_PASS_MILLISECONDS)) WatchCalls();
}
