// Construction, destruction and the start and stop sequence of the Core.
#include "core/core.h"

#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "bus/host_gate.h"
#include "core/call_word.h"
#include "housekeeping/clock_and_memory.h"
#include "housekeeping/memory_ceiling.h"

std::atomic<Core*> currentCore{nullptr};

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

Core::Core(const wxFileName& executablePath)
    : executablePath(executablePath), housekeeping(MakeSystemEnvironment()) {
  host_gate::Open(this);
}

Core::~Core() {
  // A core that was started is stopped before it is destroyed (the service
  // runner sees to it); stopping here as well keeps a forgotten Stop from
  // leaving threads running on a destroyed object.
  if (eventHandlerThread != nullptr || schedulerThread != nullptr) Stop();
  host_gate::Close(this);
}

void Core::SetHousekeepingEnvironment(std::unique_ptr<HousekeepingEnvironment> environment) {
  housekeeping = std::move(environment);
}

bool Core::Start() {
  // The trigger exists before any module is loaded: modules may post from
  // Load onward, and a post may signal it.
  triggerObject.Reset();
  wakeTrigger.store(&triggerObject);
  lastStopReport = StopReport{};
  // Under an address-space or data limit below the ceiling, the bound is the
  // limit's: a queue allowed to fill the address space leaves the core
  // nothing to log with, and wx's string formatting does not survive a
  // failed allocation.
  const QueueLimits limits =
      QueueLimitsFor(std::min(MachineMemoryCeiling(*housekeeping), ProcessMemoryLimit()));
  threadWaitTable.ResumePacing();
  lastPassDeadline.store(0);
  senderStats.Clear();
  moduleLog.Reset(std::getenv("QV_LOG"));
  mainWord.store(&call_word::Current());
  call_word::AdvanceTick();  // so that the current tick has a start time
  backlogged = false;
  watched[0] = watched[1] = WatchedCall{};
  handOff.Open(limits);
  host_gate::Open(this);
  modules.Clear();
  LoadPlugins();
  PublishStatusReport();
  StartEventHandler();
  StartScheduler();
  return true;
}

void Core::Stop() {
  StopScheduler();
  // Long calls during the stop are still worth a warning.
  StopWatchThread watch(this);
  const bool started = eventHandlerThread != nullptr;
  // A stop under memory exhaustion goes on without the watch.
  const bool watching = started && watch.TryStart();
  // From here on only the last pass's replies are queued and no paced post
  // waits, so the last pass ends and a source blocked in its pacing wait
  // sees the stop at once.
  EndAdmission();
  StopEventHandler();
  handOff.Close();
  DiscardQueued(started);
  CloseModules();
  UnloadModules();
  moduleLog.Flush();  // what modules lost to the rate limit and were not told
  if (watching) {
    watch.Signal();
    watch.WaitFor();
  }
  // After this no module thread and no call thread touches the core again.
  host_gate::Close(this);
  handOff.Reset();
  threadWaitTable.Clear();
  FreeRetainedPayloads();
  wakeTrigger.store(nullptr);
}

void Core::EndAdmission() {
  // A stream opening looks at admission and starts its calls under the
  // table's lock held shared (Core::OpenStream): with the lock held
  // exclusively here, no opening starts a call once this has returned, so
  // none reaches a module after its Close.
  modules.Exclusively([this] { handOff.BeginStop(); });
  threadWaitTable.EndPacing();
}

void Core::DiscardQueued(bool afterLastPass) {
  // Oldest first, through FreePayload, so that a call thread that awaits one
  // of the copies is woken. Admission is closed and the dispatcher has
  // ended: this thread is the queue's consumer now, and nothing joins it.
  const size_t undelivered = handOff.Drain(
      [this](const QueuedEvent& event) { FreePayload(event.body.data, event.body.length); });
  lastStopReport.undeliveredEvents = undelivered;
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
}

void Core::FreeRetainedPayloads() {
  // Payloads that modules retained and never released. A module whose
  // library is gone can no longer use its copies; one whose call is still
  // running keeps them, since that call may still read them.
  std::unordered_set<uint32_t> running;
  for (const StopReport::Module& module : unloadedModules)
    if (module.callRunningAtUnload) running.insert(module.id);
  std::vector<StopReport::Module> report = unloadedModules;
  for (const PayloadTable::Held& held : payloadTable.TakeAll()) {
    bool keep = false;
    for (uint32_t holder : held.holders) {
      if (running.count(holder) != 0) keep = true;
      for (StopReport::Module& module : report)
        if (module.id == holder) ++module.retainedPayloads;
    }
    if (keep) {
      KeepForever(held.buffer);
    } else {
      FreePayload(held.buffer, held.length);
    }
  }
  for (StopReport::Module& module : report)
    if (module.retainedPayloads != 0 || module.callRunningAtUnload)
      lastStopReport.modules.push_back(module);
  unloadedModules.clear();
}

bool Core::StartEventHandler() {
  eventHandlerThread = new EventHandlerThread(this);
  eventHandlerThread->Start();
  return true;
}

bool Core::StartScheduler() {
  schedulerThread = new SchedulerThread(this);
  schedulerThread->Start();
  return true;
}

bool Core::StopScheduler() {
  if (schedulerThread == nullptr) return true;
  schedulerThread->Signal();
  // The destructor joins the thread, which ends after the pass it is in.
  delete schedulerThread;
  schedulerThread = nullptr;
  return true;
}

bool Core::StopEventHandler() {
  if (eventHandlerThread == nullptr) return true;
  // A backlog: past the watch's marks, or past half the queue's bound when
  // the bound is lower (under a memory limit).
  const QueueLimits limits = handOff.Limits();
  const bool backlog = handOff.Depth() >= std::min(BACKLOG_EVENTS, limits.events / 2) ||
                       handOff.Bytes() >= std::min(BACKLOG_BYTES, limits.payloadBytes / 2);
  const auto deadline = std::chrono::steady_clock::now() +
                        (backlog ? BACKLOG_LAST_PASS_BUDGET : LAST_PASS_BUDGET);
  lastPassDeadline.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
  eventHandlerThread->Signal();
  // Wake a handler that sleeps; its last pass delivers what is queued.
  if (Trigger* trigger = wakeTrigger.load()) trigger->Post();
  delete eventHandlerThread;
  eventHandlerThread = nullptr;
  return true;
}
