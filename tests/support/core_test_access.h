// A window on the Core's internal state for tests (a friend of Core, Bus and
// the parts whose state tests look at).
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "core/core.h"

class CoreTestAccess {
 public:
  static Bus& BusOf(Core& core) { return core.bus; }
  static Housekeeping& HousekeepingOf(Core& core) { return core.housekeeping; }
  static ModuleTable& Modules(Core& core) { return core.modules; }
  static bool Throttling(Core& core) { return core.bus.Throttling(); }
  static void SetThrottling(Core& core, bool on) { core.bus.SetThrottling(on); }
  static int32_t LastLowSample(Core& core) { return core.housekeeping.lastLowSample; }
  static bool HasTrigger(Core& core) { return core.bus.wakeTrigger.load() != nullptr; }
  static bool ThreadsRunning(Core& core) {
    return core.eventHandlerThread != nullptr || core.schedulerThread != nullptr;
  }
  static size_t QueuedEvents(Core& core) { return core.bus.handOff.Depth(); }
  static size_t HeldBuffers(Core& core) { return HeldBuffers(core.bus.payloadTable); }
  // Buffers with at least one hold, the one in dispatch included.
  static size_t HeldBuffers(PayloadTable& table) {
    MutexLock lock(&table.mutex);
    void* buffer = table.dispatching.load();
    return table.holds.size() + (buffer != nullptr && table.holds.count(buffer) == 0 ? 1 : 0);
  }
  // No event is being delivered: the dispatcher holds no payload.
  static bool DispatchIdle(Core& core) { return DispatchIdle(core.bus.payloadTable); }
  static bool DispatchIdle(const PayloadTable& table) {
    return table.dispatching.load() == nullptr;
  }
  static size_t RegisteredWaiters(Core& core) {
    ThreadWaitTable& table = core.bus.threadWaitTable;
    MutexLock lock(&table.streamMutex);
    return table.waiters.size();
  }
  // Lets admission queue events on a core that was not started, so that it
  // can be examined without a dispatcher taking the records away. Its Stop
  // takes down what this set up.
  static void AcceptEvents(Core& core) {
    core.started = true;
    Bus& bus = core.bus;
    bus.triggerObject.Reset();
    bus.wakeTrigger.store(&bus.triggerObject);
    bus.handOff.Open(bus.handOff.Limits());
    bus.handOff.SetSleeping(true);  // as a dispatcher that sleeps
  }
  static void SetDispatcherSleeping(Core& core, bool sleeping) {
    core.bus.handOff.SetSleeping(sleeping);
  }
  // Removes and returns every queued record, oldest first (in the place of
  // the dispatcher, which must not be running).
  static std::vector<EventRecord> TakeQueued(Core& core) {
    std::vector<EventRecord> out;
    QueuedEvent event;
    while (core.bus.handOff.Take(event)) {
      EventRecord record;
      record.header = {sizeof(EventRecord), 1};
      std::memcpy(&record.length, &event.body, sizeof(EventBody));
      out.push_back(record);
    }
    core.bus.handOff.Settle();
    return out;
  }
  static std::optional<uint32_t> Admission(Core& core, uint32_t sender) {
    Bus& bus = core.bus;
    MutexLock lock(&bus.admissionMutex);
    auto it = bus.admissions.find(sender);
    if (it == bus.admissions.end()) return std::nullopt;
    return it->second;
  }
  static bool Cancelled(Core& core, uint32_t key) {
    Bus& bus = core.bus;
    MutexLock lock(&bus.streamMutex);
    return bus.cancelledStreams.count(key) != 0;
  }
  static bool TriggerSignalled(Core& core) { return core.bus.triggerObject.signalled.load(); }
  static void ResetTrigger(Core& core) { core.bus.triggerObject.Reset(); }
  static PayloadTable& Payloads(Core& core) { return core.bus.payloadTable; }
  static ThreadWaitTable& WaitTable(Core& core) { return core.bus.threadWaitTable; }
  // A hold of `holder` on `buffer`, as a receiver's retain would leave it;
  // nothing for a null buffer.
  static void AddHold(PayloadTable& table, void* buffer, uint32_t holder) {
    if (buffer == nullptr) return;
    MutexLock lock(&table.mutex);
    table.holds[buffer].Add(holder);
  }
  // Lanes registered, the shared one included.
  static size_t LaneCount(HandOff& handOff) {
    MutexLock lock(&handOff.lanesMutex);
    return handOff.lanes.size();
  }
};
