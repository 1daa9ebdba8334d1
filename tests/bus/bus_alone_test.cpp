// A bus needs no Core: a view of two modules, the dispatcher on a thread of
// its own, posts through the host gate, and the stop steps in their order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bus/bus.h"
#include "bus/host_callback.h"
#include "bus/host_gate.h"
#include "bus/payload_memory.h"
#include "support/service_thread.h"
#include "tests/support/test_support.h"

namespace {

std::atomic<int> delivered[2];
std::atomic<uint32_t> lastValue{0};

// Each instantiation is a separate entry point with its own counter, so a delivery is credited to
// the right module without looking at the request.
template <int I>
int32_t CountingWrite(void* request, void*) {
  const auto* write = static_cast<const WriteRequest*>(request);
  uint32_t value = 0;
  // A missing or wrongly sized payload leaves 0, which no posted event carries, as they count from
  // 1.
  if (write->event.data != nullptr && write->event.length == sizeof value)
    std::memcpy(&value, write->event.data, sizeof value);
  // Stored before the count rises: once both counts reach 100, both modules' final stores are done
  // and lastValue can be read.
  lastValue.store(value);
  delivered[I].fetch_add(1);
  return 0;
}

// The view's list points into its own records array, so the object must stay in place and outlive
// the bus that reads it.
class TwoModules : public ModuleView {
 public:
  TwoModules() {
    const EntryPoint writes[2] = {&CountingWrite<0>, &CountingWrite<1>};
    for (int i = 0; i < 2; ++i) {
      BusModule& module = records[i];
      module.loaded = true;
      module.info.id = 0x100u + static_cast<uint32_t>(i);
      module.info.acceptWrite = 1;
      module.info.masks[1] = 0xFFFFFFFF;  // every event selected by flag 1
      module.write = writes[i];
      module.fileName = i == 0 ? "a.so" : "b.so";
      modules.push_back(&module);
    }
  }

 private:
  BusModule records[2];
};

TEST(BusAlone, DeliversToAViewOfModulesWithoutACore) {
  const long baseline = LivePayloadCopies();
  // The counters are globals and would carry over into a repeated run in the same process.
  for (auto& count : delivered) count.store(0);
  TwoModules view;
  {
    Bus bus(view);
    bus.Open(QueueLimitsFor(uint64_t{1} << 30));
    host_gate::Open(&bus);
    ServiceThread dispatcher([&bus](Thread& thread) { bus.RunDispatcher(thread); });
    dispatcher.Start();

    constexpr uint32_t EVENTS = 100;
    for (uint32_t i = 1; i <= EVENTS; ++i) {
      EventRecord event{};
      event.header = {sizeof(EventRecord), 1};
      event.sender = 0x42;
      event.flags = EVENT_SELECT_1;
      event.type = 0x00000001u;
      event.length = sizeof i;
      // The loop variable changes right after the post, so the modules see the right number only
      // because the bus queues its own copy.
      event.data = &i;
      EventReply reply = {{sizeof(EventReply), 1}, -1};
      host::HostCallback(&event, &reply);
      ASSERT_EQ(reply.result, POST_ACCEPTED);
    }
    EXPECT_TRUE(qvtest::WaitUntil([] {
      return delivered[0].load() == static_cast<int>(EVENTS) &&
             delivered[1].load() == static_cast<int>(EVENTS);
    }));
    EXPECT_EQ(lastValue.load(), EVENTS);

    // The stop steps a Core runs, in its order.
    bus.EndAdmission();
    bus.EndPacing();
    bus.BeginLastPass();
    dispatcher.Signal();
    bus.WakeDispatcher();
    dispatcher.WaitFor();
    // The queue is closed only after the dispatcher thread has ended; all 100 events were
    // delivered by then, so none is left to discard.
    bus.CloseQueue();
    EXPECT_EQ(bus.DiscardQueued(true), 0u);
    host_gate::Close(&bus);
    bus.Reset();
    bus.DisarmWakeTrigger();
  }
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

}  // namespace
