// The one core object: it owns the core's parts and runs the sequence that
// brings them up and down.
//
// The parts, each in its own folder:
//   bus/           the event bus: admission, the queue, dispatch, payload
//                  holds and waits, pacing, statistics (bus/bus.h)
//   core/          the module host: the module table, loading, the open,
//                  close and unload passes, the status document
//   housekeeping/  the scheduler's passes, core.xml, throttling, the call
//                  watch (housekeeping/housekeeping.h)
// They meet through narrow interfaces: the bus reads the module table
// through a read-only view (bus/module_view.h); housekeeping reaches the
// rest through HousekeepingHost, which the Core implements; threads the core
// does not own reach the bus through the host gate (bus/host_gate.h). The
// Core owns the long-lived threads: the event handler thread runs the bus's
// dispatcher, the scheduler thread housekeeping's passes, and during Stop a
// watch thread the call watch.
//
// Threads: Start, Stop, construction and destruction run on one thread (the
// main thread). Between Start and Stop the event handler thread, the
// scheduler thread, call threads and modules' own threads use the parts
// concurrently.
//
// The stop invariant: once Stop has returned, no thread touches the Core
// again. The threads the core owns have been joined; every other thread
// (module threads posting, call threads coming back from a module) comes in
// through the host gate, which Stop closes and drains. A call that is still
// inside a module then finds the bus closed when it comes back, also after
// ~Core: its posts are refused and its clean-up touches only what it owns.
//
// Locks. None is held while module code runs, so modules may post from
// inside any entry point; the queue takes no lock per event (bus/hand_off.h).
//   ModuleView::changeMutex  (shared) the module table's shape: exclusive for
//                            a change, shared for a walk
//   Bus::admissionMutex      the counted-event admissions
//   Bus::streamMutex         the cancelled streams and the thread wait table
//   PayloadTable::mutex      the holds on payloads
//   HandOff::sharedMutex     the shared lane, for a poster without a lane
//   HandOff::lanesMutex      the registry of lanes
//   PerThread's registry     (std::mutex, support/per_thread.h) the threads'
//                            blocks: lane references, counters
//   ModuleCalls::mu          one module's running call threads
//   ModuleLog::mutex         modules' log levels and rate limits
//   call_word's slot mutex   module names for call words
//   each Thread's, Semaphore's and Trigger's own, and the kept-payload list's
// Where two are held, they are taken in this order, outermost first:
// changeMutex (a stream opening or the statistics walking the table), then
// streamMutex or a ModuleCalls' mu, then a Waiter's semaphore (woken by
// FreePayload under streamMutex), then PerThread's registry, then lanesMutex
// (a thread's first post registers its lane). Every other lock is taken
// alone.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

#include <memory>
#include <vector>

#include "bus/bus.h"
#include "core/module_table.h"
#include "core/stop_report.h"
#include "housekeeping/housekeeping.h"
#include "support/service_thread.h"

class Core final : private HousekeepingHost {
 public:
  explicit Core(const wxFileName& executablePath);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Start and stop sequence (core/core.cpp); main thread, once each per run.
  // Start loads and opens the modules and starts the long-lived threads; a
  // core without modules starts too. False when a long-lived thread cannot
  // be created (no memory or address space for its stack): the core is then
  // half started, and Stop (or the destructor) takes it down again. Stop on a
  // core that is not started does nothing.
  bool Start();
  void Stop();

  // Admission, for callers inside the process (the module test harness);
  // modules post through the host callback.
  void PostEvent(const EventRecord& event, EventReply& reply) { bus.PostEvent(event, reply); }

  // The calling thread serves read stream `streamKey` as a Read call thread
  // does, until ServeStreamEnd: its posts that carry the key are paced. For
  // the module test harness, whose test stands in for a source. While the
  // core is started.
  void ServeStreamBegin(uint32_t streamKey) { bus.ServeStreamBegin(streamKey, pthread_self()); }
  void ServeStreamEnd(uint32_t streamKey) { bus.ServeStreamEnd(streamKey, pthread_self()); }

  // The file names of the modules loaded, in table order; main thread.
  std::vector<wxString> ModuleFileNames() const;

  // What the last Stop left behind; main thread, after Stop (empty before).
  const StopReport& LastStopReport() const { return lastStopReport; }

  // Logs one line per module and one for the bus; main thread, while the
  // core runs (SIGUSR1 in the daemon).
  void LogStatistics() { bus.LogStatistics(); }

  // The long-lived threads (core/core.cpp); false, and the thread's object
  // gone, when the thread cannot be created.
  bool StartEventHandler();
  bool StartScheduler();
  void StopEventHandler();
  void StopScheduler();

  // The module host (core/plugin_loader.cpp, core/module_passes.cpp,
  // core/status_report.cpp), steps of Start and Stop; tests run them one by
  // one. LoadPlugins logs what it refuses; a missing plugins directory is a
  // normal set-up.
  void LoadPlugins();
  void OpenModules();
  void CloseModules();
  void UnloadModules();
  void PublishStatusReport();

  // Replaces the clock, allocator and machine facts the scheduler uses.
  // Before Start only.
  void SetHousekeepingEnvironment(std::unique_ptr<HousekeepingEnvironment> environment) {
    housekeeping.SetEnvironment(std::move(environment));
  }

 private:
  friend class CoreTestAccess;  // tests look at the internal state

  // Stop steps: stop taking events but the last pass's replies, and end
  // pacing; discard what the dispatcher's last pass left (with a warning
  // when there was a last pass); free the payloads that modules retained,
  // except those of modules whose call is still running.
  void EndAdmission();
  void DiscardQueued(bool afterLastPass);
  void FreeRetainedPayloads();

  // HousekeepingHost.
  void PostText(const wxString& text) override { bus.PostText(text); }
  void PostDocument(const TiXmlDocument& document, uint32_t flags) override {
    bus.PostDocument(document, flags);
  }
  void SetThrottling(bool on) override { bus.SetThrottling(on); }
  bool Throttling() const override { return bus.Throttling(); }
  void StartReadCalls() override;
  size_t QueuedEvents() const override { return bus.QueuedEvents(); }
  uint64_t QueuedBytes() const override { return bus.QueuedBytes(); }
  uint64_t DispatcherCall() const override { return bus.DispatcherCall(); }

  const wxFileName executablePath;
  bool started = false;  // from Start until Stop; main thread only
  // Declared before the parts that hold references to them.
  ModuleTable modules;
  Bus bus{modules};
  Housekeeping housekeeping{*this};
  // Written by Start and Stop only; a thread's object is gone once it has
  // been joined.
  std::unique_ptr<ServiceThread> eventHandlerThread;
  std::unique_ptr<ServiceThread> schedulerThread;
  // Main thread only: the modules that UnloadModules went through (to name
  // the holders of retained payloads), and the report of the last Stop.
  std::vector<StopReport::Module> unloadedModules;
  StopReport lastStopReport;
};
