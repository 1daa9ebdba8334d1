// A window on the Core's internal state for tests (a friend of Core).
#pragma once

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
  static size_t QueuedEvents(Core& core) {
    MutexLock lock(&core.queueMutex);
    return core.eventQueue.size();
  }
  static size_t HeldBuffers(Core& core) { return core.payloadTable.HeldBuffers(); }
  static size_t RegisteredWaiters(Core& core) { return core.threadWaitTable.RegisteredCount(); }
  static PayloadTable& Payloads(Core& core) { return core.payloadTable; }
  static ThreadWaitTable& WaitTable(Core& core) { return core.threadWaitTable; }
};
