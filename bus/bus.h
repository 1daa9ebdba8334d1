// The event bus: admission, the queue, dispatch, payload holds and waits,
// read-stream pacing, and the figures about them.
//
// A posted event's way: the host callback (bus/host_callback.cpp) finds the
// open bus through the host gate; PostEvent (bus/admission.cpp) sorts and
// copies it and hands it to the queue (bus/hand_off.h); the dispatcher
// (bus/dispatch.cpp) takes it and calls the subscribers' Write or IOCTL; the
// payload table (bus/payload_table.h) frees the copy when its last hold goes
// (FreePayload, bus/bus.cpp), waking a paced poster that awaits it
// (bus/thread_wait_table.h).
//
// The bus reads the modules through a read-only view (bus/module_view.h)
// that the module host owns. It owns no thread: the Core runs the
// dispatcher's loop (RunDispatcher) on a thread of its own, and the call
// threads of stream openings delete themselves.
//
// Threads: PostEvent, FreePayload, ReadStatistics and LogFromModule from any
// thread; RunDispatcher on the event handler thread only; the stop steps
// (Open to DisarmWakeTrigger) on the start/stop thread, in the order the
// Core's Start and Stop name them. Locks (see core/core.h for the whole
// list): admissionMutex guards the admissions, streamMutex the cancelled
// streams and the wait table; no code holds either with the other, and
// neither is held while module code runs.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bus/bus_stats.h"
#include "bus/hand_off.h"
#include "bus/module_log.h"
#include "bus/module_view.h"
#include "bus/payload_table.h"
#include "bus/queue_limits.h"
#include "bus/thread_wait_table.h"
#include "bus/watch_budget.h"
#include "plugin/qvplugin.h"
#include "support/mutex.h"
#include "support/thread.h"
#include "support/trigger.h"

class TiXmlDocument;

// The counter of a sender's counted events since its last announcement.
constexpr uint32_t ADMISSION_LIMIT = 765;

class Bus {
 public:
  explicit Bus(const ModuleView& modules) : modules(modules) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Admission (bus/admission.cpp). Any thread, also from inside a module's
  // entry point. Copies the payload before it returns; the caller may reuse
  // its buffer. Writes reply.result on every path.
  void PostEvent(const EventRecord& event, EventReply& reply);
  void PostText(const wxString& text);
  void PostDocument(const TiXmlDocument& document, uint32_t flags);

  // Frees a payload copy whose last hold is gone and wakes the call thread
  // that awaits it. Any thread.
  void FreePayload(void* buffer, size_t length);

  // The dispatcher's loop (bus/dispatch.cpp), on the event handler thread
  // until `thread` is signalled; its last pass delivers what is queued then.
  void RunDispatcher(const Thread& thread);

  // The calling thread `thread` serves read stream `streamKey` as a Read
  // call thread does, until ServeStreamEnd: its posts that carry the key
  // are paced. Call threads, and the module test harness, whose test stands
  // in for a source.
  void ServeStreamBegin(uint32_t streamKey, pthread_t thread) {
    threadWaitTable.RegisterWaiter(streamKey, thread);
  }
  void ServeStreamEnd(uint32_t streamKey, pthread_t thread) {
    threadWaitTable.UnregisterWaiter(streamKey, thread);
  }

  // Whether counted events are refused for low memory; set by housekeeping,
  // read by admission without a lock.
  void SetThrottling(bool on) { throttling.store(on, std::memory_order_relaxed); }
  bool Throttling() const { return throttling.load(std::memory_order_relaxed); }

  // The queue's fill, for the call watch and the stop. Any thread.
  size_t QueuedEvents() const { return handOff.Depth(); }
  uint64_t QueuedBytes() const { return handOff.Bytes(); }
  // The dispatcher's call word (bus/call_word.h), 0 while it does not run.
  uint64_t DispatcherCall() const {
    const std::atomic<uint64_t>* word = dispatcherWord.load();
    return word != nullptr ? word->load(std::memory_order_relaxed) : 0;
  }

  // Statistics (bus/statistics.cpp). ReadStatistics writes the bus into
  // *bus and up to `capacity` modules into modules[], and returns the
  // number of modules loaded; any thread, while the bus is open.
  // LogStatistics logs one line per module and one for the bus, and the
  // paced posts that wait long; main thread, while the core runs.
  int32_t ReadStatistics(QvBusStatistics* bus, QvModuleStatistics* modules, uint32_t capacity);
  void LogStatistics();

  // Modules' log lines (bus/module_log.h): LogFromModule from any thread
  // while the bus is open; the rest of ModuleLog from the start/stop thread.
  void LogFromModule(uint32_t id, int32_t level, const char* format, va_list args) {
    moduleLog.Log(id, level, format, args);
  }
  ModuleLog& Log() { return moduleLog; }

  // Start and stop steps (bus/bus.cpp), on the start/stop thread in this
  // order. Open: a fresh run with the queue bounded by `limits`, the wake
  // trigger armed before any module is loaded (modules may post from Load
  // on). EndAdmission: only the dispatcher's own posts (the last pass's
  // replies) are taken from now on; run with the module table held
  // exclusively (Core::EndAdmission). EndPacing: no paced post waits any
  // more. BeginLastPass: gives the dispatcher's last pass its time, shorter
  // behind a backlog; before the dispatcher's thread is signalled, which is
  // then woken with WakeDispatcher. CloseQueue: nothing more is queued.
  // DiscardQueued: frees what the last pass left and returns how many
  // events that was. Reset, after the host gate has closed: the queue and
  // the wait table emptied. FreeRetainedPayloads: the payloads that modules
  // retained, freed except those held by a module in `keep`; the count per
  // holder goes to `retainedBy`. DisarmWakeTrigger: the trigger's pointer
  // back to null.
  void Open(const QueueLimits& limits);
  void EndAdmission() { handOff.BeginStop(); }
  void EndPacing() { threadWaitTable.EndPacing(); }
  void BeginLastPass();
  void WakeDispatcher() { Wake(); }
  void CloseQueue() { handOff.Close(); }
  size_t DiscardQueued(bool afterLastPass);
  void Reset();
  void FreeRetainedPayloads(const std::unordered_set<uint32_t>& keep,
                            std::unordered_map<uint32_t, size_t>& retainedBy);
  void DisarmWakeTrigger() { wakeTrigger.store(nullptr); }

 private:
  friend class CoreTestAccess;  // tests look at the internal state

  // Admission of an ordinary event (bus/admission.cpp). The core's own
  // events (`bounded` false) are never refused for a full queue: the memory
  // and status documents must reach the modules most when the bus is busy.
  void AdmitEvent(const EventRecord& event, EventReply& reply, bool bounded);
  void PostOwnEvent(const void* data, size_t length, uint32_t flags, uint32_t type);
  // The verdict of a post that was not queued, counted for the sender.
  void TallyPost(uint32_t sender, const EventReply& reply) {
    SenderStats::CountUnqueued(senderStats.For(sender), reply.result);
  }
  void Wake() {
    if (Trigger* trigger = wakeTrigger.load()) trigger->Post();
  }

  // Read call threads for the modules that subscribe to a stream opening
  // (bus/stream_opening.cpp); false, with none started, once the stop has
  // begun.
  bool OpenStream(const EventRecord& event);

  // Dispatch (bus/dispatch.cpp); the event handler thread only. Delivers
  // what is queued; returns the payload length of the last event it took,
  // NO_EVENT when it took none.
  static constexpr uint32_t NO_EVENT = UINT32_MAX;
  uint32_t DispatchEvents();

  // A paced post's wait for its previous frame, warned about when it is
  // long (bus/pacing_watch.cpp); the posting call thread, no lock held.
  void WaitForPreviousFrame(Waiter& waiter, uint32_t streamKey);
  // "retained by plugin A, plugin B", "in a call of plugin A", "still being
  // delivered" or "still queued": who keeps `buffer` from being freed. Any
  // thread.
  wxString HolderNames(void* buffer);
  // The statistics' lines about paced posts that wait long; main thread.
  void LogStalledPosts();

  const ModuleView& modules;
  // The queue: posting threads' lanes, merged by ticket (bus/hand_off.h).
  // Its bound is set by Open from the memory ceiling; admission is open
  // from Open until the stop arrives, and a post that comes after is
  // refused, so the dispatcher's last pass is bounded by what was queued
  // then and nothing is queued that nobody would free.
  HandOff handOff;
  // Whether the dispatcher watches after a large payload; the event handler
  // thread only.
  WatchBudget watchBudget;
  // Steady-clock nanoseconds after which the dispatcher's last pass gives up;
  // 0 while the core runs. Written by BeginLastPass before it wakes the
  // dispatcher.
  alignas(64) std::atomic<int64_t> lastPassDeadline{0};
  // The module call that was running when the last pass ran out of time
  // ("plugin FILE entry NAME"), or empty. Written by the dispatcher, read by
  // DiscardQueued once the dispatcher has been joined.
  wxString lastPassCut;
  // The trigger the dispatcher sleeps on; null while the bus is not open.
  // Open points it at triggerObject, DisarmWakeTrigger sets it back to
  // null. The object itself lives as long as the Bus, so a post that raced
  // the stop signals a live object that nobody waits on.
  std::atomic<Trigger*> wakeTrigger{nullptr};
  PayloadTable payloadTable;
  Mutex admissionMutex;
  std::unordered_map<uint32_t, uint32_t> admissions GUARDED_BY(admissionMutex);
  Mutex streamMutex;
  std::unordered_set<uint32_t> cancelledStreams GUARDED_BY(streamMutex);
  ThreadWaitTable threadWaitTable{streamMutex};
  // Written by housekeeping, read by admission without a lock.
  std::atomic<bool> throttling{false};
  // Posts by sender (any thread; bus/bus_stats.h), cleared by Open.
  SenderStats senderStats;
  // Modules' log lines: names, levels and rate limits (reset by Open).
  ModuleLog moduleLog;
  // The dispatcher's call word, set by the dispatcher for its life.
  std::atomic<std::atomic<uint64_t>*> dispatcherWord{nullptr};
  // What wakeTrigger points at while the bus is open; kept apart from the
  // dispatcher's per-event fields above.
  Trigger triggerObject;
};
