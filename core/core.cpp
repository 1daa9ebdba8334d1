// Construction, destruction and the start and stop sequence of the Core.
#include "core/core.h"

#include <vector>

#include "housekeeping/clock_and_memory.h"

std::atomic<Core*> currentCore{nullptr};

Core::Core(const wxFileName& executablePath)
    : executablePath(executablePath), housekeeping(MakeSystemEnvironment()) {
  currentCore.store(this);
}

Core::~Core() {
  // A core that was started is stopped before it is destroyed (the service
  // runner sees to it); stopping here as well keeps a forgotten Stop from
  // leaving threads running on a destroyed object.
  if (eventHandlerThread != nullptr || schedulerThread != nullptr) Stop();
  Core* self = this;
  currentCore.compare_exchange_strong(self, nullptr);
}

void Core::SetHousekeepingEnvironment(std::unique_ptr<HousekeepingEnvironment> environment) {
  housekeeping = std::move(environment);
}

bool Core::Start() {
  // The trigger exists before any module is loaded: modules may post from
  // Load onward, and every queued event signals it.
  triggerObject.Reset();
  wakeTrigger.store(&triggerObject);
  {
    MutexLock lock(&queueMutex);
    acceptingEvents = true;
  }
  modules.Clear();
  LoadPlugins();
  PublishStatusReport();
  StartEventHandler();
  StartScheduler();
  return true;
}

void Core::Stop() {
  StopScheduler();
  StopEventHandler();
  CloseModules();
  UnloadModules();

  // Discard what is still queued, oldest first. Call threads may still post,
  // so the queue is closed under its lock; the copies are freed afterwards,
  // through FreePayload, so that a call thread that awaits one of them is
  // woken instead of waiting for ever.
  EventQueue discarded;
  {
    MutexLock lock(&queueMutex);
    acceptingEvents = false;
    discarded.swap(eventQueue);
  }
  while (!discarded.empty()) {
    FreePayload(discarded.front().data);
    discarded.pop_front();
  }
  // Every module has been unloaded, so payloads that modules retained and
  // never released can no longer be used by anyone.
  for (void* buffer : payloadTable.TakeAll()) FreePayload(buffer);

  wakeTrigger.store(nullptr);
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
  eventHandlerThread->Signal();
  // Wake a handler that sleeps; its last pass delivers what is queued.
  if (Trigger* trigger = wakeTrigger.load()) trigger->Post();
  delete eventHandlerThread;
  eventHandlerThread = nullptr;
  return true;
}
