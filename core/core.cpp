// Construction, destruction and the start and stop sequence of the Core.
#include "core/core.h"

#include <wx/log.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "bus/host_gate.h"
#include "housekeeping/memory_ceiling.h"

namespace {

// Starts `body` on a new thread held in `slot`; false, with `slot` empty and
// the failure logged, when the thread cannot be created.
bool StartServiceThread(std::unique_ptr<ServiceThread>& slot, const char* name,
                        ServiceThread::Body body) {
  slot = std::make_unique<ServiceThread>(std::move(body));
  if (slot->TryStart()) return true;
  wxLogError("Cannot create the %s thread", name);
  slot.reset();
  return false;
}

}  // namespace

Core::Core(const wxFileName& executablePath) : executablePath(executablePath) {
  host_gate::Open(&bus);
}

Core::~Core() {
  // A core that was started is stopped before it is destroyed (the service
  // runner sees to it); stopping here as well keeps a forgotten Stop from
  // leaving threads running on a destroyed object.
  Stop();
  host_gate::Close(&bus);
}

bool Core::Start() {
  started = true;
  lastStopReport = StopReport{};
  // Under an address-space or data limit below the ceiling, the bound is the
  // limit's: a queue allowed to fill the address space leaves the core
  // nothing to log with, and wx's string formatting does not survive a
  // failed allocation.
  const QueueLimits limits = QueueLimitsFor(
      std::min(MachineMemoryCeiling(housekeeping.Environment()), ProcessMemoryLimit()));
  housekeeping.Reset();
  // The wake trigger exists before any module is loaded: modules may post
  // from Load onward, and a post may signal it.
  bus.Open(limits);
  host_gate::Open(&bus);
  modules.Clear();
  LoadPlugins();
  PublishStatusReport();
  // Without its threads the core cannot serve the modules it has opened;
  // the caller's Stop (or the destructor's) closes them again.
  return StartEventHandler() && StartScheduler();
}

void Core::Stop() {
  if (!started) return;
  started = false;
  StopScheduler();
  // Long calls during the stop are still worth a warning. A stop under
  // memory exhaustion goes on without the watch.
  const bool dispatching = eventHandlerThread != nullptr;
  ServiceThread watch([this](Thread& thread) { housekeeping.RunStopWatch(thread); });
  const bool watching = dispatching && watch.TryStart();
  // From here on only the last pass's replies are queued and no paced post
  // waits, so the last pass ends and a source blocked in its pacing wait
  // sees the stop at once.
  EndAdmission();
  StopEventHandler();
  bus.CloseQueue();
  DiscardQueued(dispatching);
  CloseModules();
  UnloadModules();
  bus.Log().Flush();  // what modules lost to the rate limit and were not told
  if (watching) {
    watch.Signal();
    watch.WaitFor();
  }
  // After this no module thread and no call thread touches the core again.
  host_gate::Close(&bus);
  bus.Reset();
  FreeRetainedPayloads();
  bus.DisarmWakeTrigger();
}

void Core::EndAdmission() {
  // A stream opening looks at admission and starts its calls under the
  // table's lock held shared (Bus::OpenStream): with the lock held
  // exclusively here, no opening starts a call once this has returned, so
  // none reaches a module after its Close.
  modules.Exclusively([this] { bus.EndAdmission(); });
  bus.EndPacing();
}

void Core::DiscardQueued(bool afterLastPass) {
  lastStopReport.undeliveredEvents = bus.DiscardQueued(afterLastPass);
}

void Core::FreeRetainedPayloads() {
  std::unordered_set<uint32_t> running;
  for (const StopReport::Module& module : unloadedModules)
    if (module.callRunningAtUnload) running.insert(module.id);
  std::unordered_map<uint32_t, size_t> retainedBy;
  bus.FreeRetainedPayloads(running, retainedBy);
  for (StopReport::Module& module : unloadedModules) {
    const auto retained = retainedBy.find(module.id);
    if (retained != retainedBy.end()) module.retainedPayloads = retained->second;
    if (module.retainedPayloads != 0 || module.callRunningAtUnload)
      lastStopReport.modules.push_back(module);
  }
  unloadedModules.clear();
}

bool Core::StartEventHandler() {
  return StartServiceThread(eventHandlerThread, "event handler",
                            [this](Thread& thread) { bus.RunDispatcher(thread); });
}

bool Core::StartScheduler() {
  return StartServiceThread(schedulerThread, "scheduler",
                            [this](Thread& thread) { housekeeping.RunScheduler(thread); });
}

void Core::StopScheduler() {
  // The thread ends after the pass it is in.
  schedulerThread.reset();
}

void Core::StopEventHandler() {
  if (!eventHandlerThread) return;
  bus.BeginLastPass();
  eventHandlerThread->Signal();
  // Wake a handler that sleeps; its last pass delivers what is queued.
  bus.WakeDispatcher();
  eventHandlerThread.reset();
}

std::vector<wxString> Core::ModuleFileNames() const {
  std::vector<wxString> names;
  for (size_t i = 0; i < modules.size(); ++i)
    if (modules.Record(i).library) names.push_back(modules.Record(i).fileName);
  return names;
}
