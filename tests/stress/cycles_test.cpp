// Races and repeated cycles: stream openings while libraries load, many
// Start/Stop cycles of one core with traffic, and a Read call that outlives
// Close in every cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "bus/host_callback.h"
#include "bus/payload_memory.h"
#include "tests/core/module_fixture.h"
#include "tests/stress/rel_support.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

using namespace qvtest;
using namespace reltest;

namespace {

int32_t Post(EventRecord& event) {
  EventReply reply = {{sizeof(EventReply), 1}, 99};
  host::HostCallback(&event, &reply);
  return reply.result;
}

// An IOCTL command 1 call thread opens streams in a loop while 64 libraries
// load, so the openings walk a table that loading is still filling and start
// Read call threads on modules that have just entered it.
TEST(Cycles, StreamOpeningsWhileLibrariesLoad) {
  const long runs = Scaled("QV_LOADING_RACE_RUNS", 200, 100);
  ModuleDir dir;
  std::vector<std::string> names, configs;
  for (int i = 0; i < 64; ++i) {
    names.push_back(Join({"r", std::to_string(i), ".so"}));
    configs.push_back(Join({"id=", std::to_string(0x4000 + i), i == 0 ? "\nopener=1\n" : "\n",
                            i % 8 == 1 ? "use_read=1\n" : ""}));
  }
  const std::vector<std::string> order = AddInListingOrder(dir, "rel_opener", names, configs);
  const std::string opener = dir.plugins() + "/" + order[0];
  for (long run = 0; run < runs; ++run) {
    Core core(dir.ExecutablePath());
    core.Start();
    auto openings = ModuleFunction<long (*)()>(opener, "rel_opener_openings");
    ASSERT_NE(openings, nullptr);
    ASSERT_EQ(CoreTestAccess::Modules(core).size(), 64u);
    ASSERT_TRUE(WaitUntil([&] { return openings() > 0; })) << "run " << run;
    core.Stop();
    ASSERT_TRUE(WaitUntil([&] { return CoreTestAccess::RegisteredWaiters(core) == 0; }));
  }
  EXPECT_EQ(LivePayloadCopies(), 0);
}

// One core started and stopped again and again with 16 modules and traffic:
// after every Stop no payload copy is left, and the process is back to its
// threads and descriptors.
TEST(Cycles, StartStopCyclesLeaveNothingBehind) {
  const long cycles = Scaled("QV_START_STOP_CYCLES", 1000, 100);
  ModuleDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i)
    paths.push_back(dir.AddModule(
        "rel_stress", Join({"m", std::to_string(i), ".so"}),
        Join({"id=", std::to_string(0x3100 + i), "\nmask0=-1\nmask2=-1\nretain_every=",
              std::to_string(i % 4), i == 0 ? "\nuse_read=1\nread_posts=10\n" : "\n"})));
  Core core(dir.ExecutablePath());
  std::vector<unsigned char> payload(4096, 0);
  uint32_t seq = 0;
  // A first thread makes the sanitizer runtimes start their own threads.
  std::thread([] {}).join();
  const int threads = ThreadCount();
  int descriptors = -1;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    core.Start();
    for (int i = 0; i < 40; ++i, ++seq) {
      EventRecord event;
      std::memset(&event, 0, sizeof event);
      event.header = {sizeof(EventRecord), 1};
      event.sender = 0x2000;
      event.flags = EVENT_SELECT_0;
      event.type = 0x10;
      event.length = 8 + (seq * 131) % 4000;
      std::memset(payload.data(), 0, 4);
      std::memcpy(payload.data() + 4, &seq, 4);
      for (uint32_t b = 8; b < event.length; ++b) payload[b] = static_cast<unsigned char>(seq + b);
      event.data = payload.data();
      ASSERT_EQ(Post(event), POST_ACCEPTED);
    }
    auto readsDone = ModuleFunction<uint64_t (*)()>(paths[0], "rel_stress_reads_done");
    ASSERT_NE(readsDone, nullptr);
    const uint64_t before = readsDone();
    EventRecord open;
    std::memset(&open, 0, sizeof open);
    open.header = {sizeof(EventRecord), 1};
    open.flags = EVENT_SELECT_0;
    open.type = 0x10;
    open.streamKey = 1;
    Post(open);
    // The stream's paced posts end before the stop: a Read still posting
    // while the modules close would be a module that ignores Close.
    ASSERT_TRUE(WaitUntil([&] { return readsDone() > before; }));
    core.Stop();

    ASSERT_EQ(LivePayloadCopies(), 0) << "cycle " << cycle;
    ASSERT_TRUE(WaitUntil([&] { return CoreTestAccess::RegisteredWaiters(core) == 0; }));
    // At most the count before: a thread that was just joined can still be
    // listed for a moment when the baseline is taken. A thread that a cycle
    // leaves behind still shows, as the cycles add up.
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }))
        << "cycle " << cycle << ": " << ThreadCount() << " threads, " << threads << " before";
    // The first cycle sets up what the framework keeps open for good.
    if (cycle == 0) descriptors = DescriptorCount();
    ASSERT_EQ(DescriptorCount(), descriptors) << "cycle " << cycle;
  }
}

// A Read call that returns 300 ms after Close, in every cycle: Stop waits for
// it before the library is closed, so it never runs on unmapped code.
TEST(Cycles, ReadThatOutlivesCloseInEveryCycle) {
  const long cycles = Scaled("QV_SLOW_READ_CYCLES", 20, 6);
  ModuleDir dir;
  const std::string path = dir.AddModule("rel_slow_reader", "slow.so", "linger_ms=300\n");
  dir.AddModule("rel_stress", "other.so", "id=0x3200\nmask0=-1\n");
  for (long cycle = 0; cycle < cycles; ++cycle) {
    Core core(dir.ExecutablePath());
    core.Start();
    auto inRead = ModuleFunction<int (*)()>(path, "rel_slow_in_read");
    ASSERT_NE(inRead, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return inRead() == 1; })) << "cycle " << cycle;
    core.Stop();
    EXPECT_FALSE(IsMapped(path)) << "cycle " << cycle;
  }
}

}  // namespace
