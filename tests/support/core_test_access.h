// A window on the Core's internal state for tests (a friend of Core).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "core/core.h"

class CoreTestAccess {
 public:
  static ModuleTable& Modules(Core& core) { return core.modules; }
  static bool Throttling(Core& core) { return core.throttling.load(); }
  static void SetThrottling(Core& core, bool on) { core.throttling.store(on); }
  static int32_t LastLowSample(Core& core) { return core.lastLowSample; }
  static bool HasTrigger(Core& core) { return core.wakeTrigger.load() != nullptr; }
  static bool ThreadsRunning(Core& core) {
    return core.eventHandlerThread != nullptr || core.schedulerThread != nullptr;
  }
  static size_t QueuedEvents(Core& core) { return core.handOff.Depth(); }
  static size_t HeldBuffers(Core& core) { return core.payloadTable.HeldBuffers(); }
  static size_t RegisteredWaiters(Core& core) { return core.threadWaitTable.RegisteredCount(); }
  // Lets admission queue events on a core that was not started, so that it
  // can be examined without a dispatcher taking the records away.
  static void AcceptEvents(Core& core) {
    core.triggerObject.Reset();
    core.wakeTrigger.store(&core.triggerObject);
    core.handOff.Open(core.handOff.Limits());
    core.handOff.SetSleeping(true);  // as a dispatcher that sleeps
  }
  static void SetDispatcherSleeping(Core& core, bool sleeping) {
    core.handOff.SetSleeping(sleeping);
  }
  // Removes and returns every queued record, oldest first (in the place of
  // the dispatcher, which must not be running).
  static std::vector<EventRecord> TakeQueued(Core& core) {
    std::vector<EventRecord> out;
    QueuedEvent event;
    while (core.handOff.Take(event)) {
      EventRecord record;
      record.header = {sizeof(EventRecord), 1};
      std::memcpy(&record.length, &event.body, sizeof(EventBody));
      out.push_back(record);
    }
    core.handOff.Settle();
    return out;
  }
  static std::optional<uint32_t> Admission(Core& core, uint32_t sender) {
    MutexLock lock(&core.admissionMutex);
    auto it = core.admissions.find(sender);
    if (it == core.admissions.end()) return std::nullopt;
    return it->second;
  }
  static bool Cancelled(Core& core, uint32_t key) {
    MutexLock lock(&core.streamMutex);
    return core.cancelledStreams.count(key) != 0;
  }
  static bool TriggerSignalled(Core& core) { return core.triggerObject.IsSignalled(); }
  static void ResetTrigger(Core& core) { core.triggerObject.Reset(); }
  static PayloadTable& Payloads(Core& core) { return core.payloadTable; }
  static ThreadWaitTable& WaitTable(Core& core) { return core.threadWaitTable; }
};
