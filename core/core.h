// The one core object: everything the running core owns, and the sequence
// that brings it up and down.
//
// Its operations are defined where their subsystem lives:
//   core/          construction, Start/Stop, loading, the module passes, the
//                  status document
//   bus/           admission (PostEvent, PostText, PostDocument), dispatch,
//                  payload holds and waits (FreePayload)
//   housekeeping/  settings, throttling (the scheduler thread's body)
//
// Threads: Start, Stop, construction and destruction run on one thread (the
// main thread). Between Start and Stop the event handler thread, the scheduler
// thread, call threads and modules' own threads use the object concurrently.
//
// The stop invariant: once Stop has returned, no thread touches the Core
// again. The threads the core owns have been joined; every other thread
// (module threads posting, call threads coming back from a module) comes in
// through the host gate, which Stop closes and drains. A call that is still
// inside a module then finds the core closed when it comes back, also after
// ~Core: its posts are refused and its clean-up touches only what it owns.
// Locks: the payload table's own mutex, admissionMutex and streamMutex are
// plain mutexes; no code holds two of them at once, and none is held while
// module code runs. The queue takes no lock per event (bus/hand_off.h).
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "bus/bus_stats.h"
#include "bus/hand_off.h"
#include "bus/payload_table.h"
#include "bus/queue_limits.h"
#include "bus/thread_wait_table.h"
#include "bus/watch_budget.h"
#include "core/module_log.h"
#include "core/module_table.h"
#include "core/stop_report.h"
#include "plugin/qvplugin.h"
#include "support/mutex.h"
#include "support/thread.h"
#include "support/trigger.h"

class TiXmlDocument;
class HousekeepingEnvironment;
class Core;

// The counter of a sender's counted events since its last announcement.
constexpr uint32_t ADMISSION_LIMIT = 765;

// The dispatch loop (bus/dispatch.cpp). Owned by the Core.
class EventHandlerThread : public Thread {
 public:
  explicit EventHandlerThread(Core* core) : Thread(false), core(core) {}
  ~EventHandlerThread() override { WaitFor(); }

 protected:
  void Execute() override;

 private:
  Core* const core;
};

// The housekeeping loop (housekeeping/scheduler.cpp). Owned by the Core.
class SchedulerThread : public Thread {
 public:
  explicit SchedulerThread(Core* core) : Thread(false), core(core) {}
  ~SchedulerThread() override { WaitFor(); }

 protected:
  void Execute() override;

 private:
  Core* const core;
};

// The call watch while the core stops (housekeeping/call_watch.cpp): the
// scheduler has ended by then, and the dispatcher's last pass, Close and
// Unload can still hold the stop up. Started by Stop after the scheduler
// has ended, signalled and joined by Stop before it returns; it touches only
// what WatchCalls does.
class StopWatchThread : public Thread {
 public:
  explicit StopWatchThread(Core* core) : Thread(false), core(core) {}
  ~StopWatchThread() override { WaitFor(); }

 protected:
  void Execute() override;

 private:
  Core* const core;
};

class Core {
 public:
  explicit Core(const wxFileName& executablePath);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Start and stop sequence (core/core.cpp); main thread, once each per run.
  bool Start();
  void Stop();
  bool StartEventHandler();
  bool StartScheduler();
  bool StopEventHandler();
  bool StopScheduler();

  // Module life (core/plugin_loader.cpp, core/module_table.cpp).
  bool LoadPlugins();
  bool OpenModules();
  bool CloseModules();
  bool UnloadModules();

  // Status document (core/status_report.cpp).
  bool PublishStatusReport();

  // Admission (bus/admission.cpp). Called from any thread, also from inside
  // a module's entry point. Copies the payload before it returns; the caller
  // may reuse its buffer. Writes reply.result on every path; returns 0.
  int32_t PostEvent(const EventRecord& event, EventReply& reply);
  void PostText(const wxString& text);
  void PostDocument(const TiXmlDocument& document, uint32_t flags);

  // Dispatch (bus/dispatch.cpp); the event handler thread only. Delivers
  // what is queued; returns the payload length of the last event it took,
  // kNoEvent when it took none.
  static constexpr uint32_t kNoEvent = UINT32_MAX;
  uint32_t DispatchEvents();

  // The calling thread serves read stream `streamKey` as a Read call thread
  // does, until ServeStreamEnd: its posts that carry the key are paced. For
  // the module test harness, whose test stands in for a source. While the
  // core is started.
  void ServeStreamBegin(uint32_t streamKey) {
    threadWaitTable.RegisterWaiter(streamKey, pthread_self());
  }
  void ServeStreamEnd(uint32_t streamKey) {
    threadWaitTable.UnregisterWaiter(streamKey, pthread_self());
  }

  // The file names of the modules loaded, in table order; main thread.
  std::vector<wxString> ModuleFileNames() const {
    std::vector<wxString> names;
    for (size_t i = 0; i < modules.size(); ++i)
      if (modules[i].library) names.push_back(modules[i].fileName);
    return names;
  }

  // What the last Stop left behind; main thread, after Stop (empty before).
  const StopReport& LastStopReport() const { return lastStopReport; }

  // Statistics (core/statistics.cpp). Logs one line per module and one for
  // the bus; main thread, while the core runs (SIGUSR1 in the daemon).
  void LogStatistics();
  // The same figures for a module (QvHostServices.readStatistics): the bus
  // into *bus and up to `capacity` modules into modules[]; returns the number
  // of modules loaded. Any thread, while the core is open.
  int32_t ReadStatistics(QvBusStatistics* bus, QvModuleStatistics* modules, uint32_t capacity);

  // A module's log line (QvHostServices.log, core/module_log.h). Any thread,
  // while the core is open.
  void LogFromModule(uint32_t id, int32_t level, const char* format, va_list args) {
    moduleLog.Log(id, level, format, args);
  }

  // The call watch (housekeeping/call_watch.cpp): advances the watch tick,
  // warns about a module call that runs over 2 s and when it returns, and
  // about a backlog in the queue and when it has drained. Once per scheduler
  // pass while the core runs, and from a watch thread while it stops.
  void WatchCalls();

  // Frees a payload copy whose last hold is gone and wakes the call thread
  // that awaits it (bus/admission.cpp). Any thread.
  void FreePayload(void* buffer, size_t length);

  // Settings and throttling (housekeeping/); the scheduler thread only.
  bool LoadSettings();
  void SaveSettings(bool enabled);
  void PostMemoryState(int32_t time);
  void UpdateThrottling(bool low, int32_t now);

  // Replaces the clock, allocator and machine facts the scheduler uses.
  // Before Start only.
  void SetHousekeepingEnvironment(std::unique_ptr<HousekeepingEnvironment> environment);

 private:
  friend class EventHandlerThread;
  friend class SchedulerThread;
  friend class StopWatchThread;
  friend class PluginThread;
  friend class CoreTestAccess;  // tests look at the internal state
  friend void StartReadThread(Core*, ModuleRecord&);
  friend void StartIoctlThread(Core*, ModuleRecord&);

  // Read call threads for the modules that subscribe to a stream opening
  // (bus/admission.cpp); false, with none started, once the stop has begun.
  bool OpenStream(const EventRecord& event);

  // A paced post's wait for its previous frame, warned about when it is
  // long (bus/pacing_watch.cpp); the posting call thread, no lock held.
  void WaitForPreviousFrame(Waiter& waiter, uint32_t streamKey);
  // "retained by plugin A, plugin B", "in a call of plugin A", "still being
  // delivered" or "still queued": who keeps `buffer` from being freed. Any
  // thread.
  wxString HolderNames(void* buffer);
  // The statistics' lines about paced posts that wait long; main thread.
  void LogStalledPosts();

  // Admission of an ordinary event (bus/admission.cpp). The core's own
  // events (`bounded` false) are never refused for a full queue: the memory
  // and status documents must reach the modules most when the bus is busy.
  int32_t AdmitEvent(const EventRecord& event, EventReply& reply, bool bounded);
  void PostOwnEvent(const void* data, size_t length, uint32_t flags, uint32_t type);

  // Stop steps (core/core.cpp): stop taking events but the last pass's
  // replies, and end pacing; discard what the dispatcher's last pass left
  // (with a warning when there was a last pass); free the payloads that
  // modules retained, except those of modules whose call is still running.
  void EndAdmission();
  void DiscardQueued(bool afterLastPass);
  void FreeRetainedPayloads();
  // The verdict of a post that was not queued, counted for the sender,
  // returned for PostEvent.
  int32_t TallyPost(uint32_t sender, EventReply& reply) {
    SenderStats::CountUnqueued(senderStats.For(sender), reply.result);
    return 0;
  }
  // The queue: posting threads' lanes, merged by ticket (bus/hand_off.h).
  // Its bound is set by Start from the memory ceiling; admission is open
  // from Start until the stop arrives, and a post that comes after is
  // refused, so the dispatcher's last pass is bounded by what was queued
  // then and nothing is queued that nobody would free.
  HandOff handOff;
  // Whether the dispatcher watches after a large payload; the event handler
  // thread only.
  WatchBudget watchBudget;
  // Steady-clock nanoseconds after which the dispatcher's last pass gives up;
  // 0 while the core runs. Written by Stop before it signals the dispatcher.
  alignas(64) std::atomic<int64_t> lastPassDeadline{0};
  // The module call that was running when the last pass ran out of time
  // ("plugin FILE entry NAME"), or empty. Written by the dispatcher, read by
  // Stop once the dispatcher has been joined.
  wxString lastPassCut;
  // The trigger the event handler sleeps on; null while the core is stopped.
  // Start points it at triggerObject, Stop sets it back to null. The object
  // itself lives as long as the Core, so a post that raced Stop signals a
  // live object that nobody waits on.
  std::atomic<Trigger*> wakeTrigger{nullptr};
  ModuleTable modules;
  EventHandlerThread* eventHandlerThread = nullptr;  // written by Start/Stop only
  SchedulerThread* schedulerThread = nullptr;        // written by Start/Stop only
  PayloadTable payloadTable;
  Mutex admissionMutex;
  std::unordered_map<uint32_t, uint32_t> admissions GUARDED_BY(admissionMutex);
  Mutex streamMutex;
  std::unordered_set<uint32_t> cancelledStreams GUARDED_BY(streamMutex);
  ThreadWaitTable threadWaitTable{streamMutex};
  wxFileName executablePath;
  // Written by the scheduler thread, read by admission without a lock.
  std::atomic<bool> throttling{false};
  int32_t lastLowSample = 0;  // scheduler thread only

  Trigger triggerObject;
  std::unique_ptr<HousekeepingEnvironment> housekeeping;

  // Posts by sender (any thread; bus/bus_stats.h), cleared by Start.
  SenderStats senderStats;
  // Modules' log lines: names, levels and rate limits (reset by Start).
  ModuleLog moduleLog;
  // The call words that the call watch looks at: the dispatcher's (set by
  // the dispatcher for its life) and the start/stop thread's (set by Start).
  std::atomic<std::atomic<uint64_t>*> dispatcherWord{nullptr};
  std::atomic<std::atomic<uint64_t>*> mainWord{nullptr};
  // The call watch's own state; only the thread that runs WatchCalls (the
  // scheduler, then the stop's watch thread, never both) touches it.
  struct WatchedCall {
    uint64_t word = 0;     // the call warned about, or 0
    int64_t startNs = 0;   // when it began (within one pass)
  };
  WatchedCall watched[2];
  bool backlogged = false;

  // Main thread only: the modules that UnloadModules went through (to name
  // the holders of retained payloads), and the report of the last Stop.
  std::vector<StopReport::Module> unloadedModules;
  StopReport lastStopReport;
};

// The Core that the host callback reaches: set by the Core's constructor and
// by Start, cleared by Stop and by the destructor, always through the host
// gate (bus/host_gate.h), which owns it.
extern std::atomic<Core*> currentCore;

// The host callback handed to every module in LoadParams (bus/host_callback.cpp).
// It lives in a namespace of its own because the plug-in header names its
// type HostCallback too.
namespace host {
extern "C" int32_t HostCallback(const EventRecord* event, EventReply* reply);
}
