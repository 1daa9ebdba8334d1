// The bus under load: many posting threads, receivers that retain a share of
// the payloads and release them from threads of their own, and paced read
// streams that are opened, cancelled and reopened while the traffic runs.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bus/host_callback.h"
#include "bus/payload_memory.h"
#include "tests/stress/rel_support.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

using namespace qvtest;
using namespace reltest;

namespace {

constexpr uint32_t SENDER_BASE = 0x2000;
constexpr int SENDERS = 8;

using Counter = uint64_t (*)(int);
using Total = uint64_t (*)();
using Running = int (*)();

struct Receiver {
  std::string path;
  uint32_t flags;  // the select flags whose events it receives
  Counter delivered = nullptr;
  Total errors = nullptr;
};

int32_t Post(EventRecord& event) {
  EventReply reply = {{sizeof(EventReply), 1}, 99};
  host::HostCallback(&event, &reply);
  return reply.result;
}

EventRecord Record(uint32_t sender, uint32_t flags, uint32_t type) {
  EventRecord event;
  std::memset(&event, 0, sizeof event);
  event.header = {sizeof(EventRecord), 1};
  event.sender = sender;
  event.flags = flags;
  event.type = type;
  return event;
}

// Every accepted event reaches every module it selects exactly once and in
// its sender's order; every payload copy is freed; no call thread stays
// registered for pacing.
TEST(Stress, EveryEventArrivesOnceInOrderAndEveryPayloadIsFreed) {
  const long perSender = Scaled("QV_STRESS_EVENTS", 100000, 25000);
  ModuleDir dir;
  std::vector<Receiver> receivers = {
      {dir.AddModule("rel_stress", "a.so", "id=0x3001\nmask0=-1\nmask2=-1\nretain_every=3\n"),
       EVENT_SELECT_0},
      {dir.AddModule("rel_stress", "b.so", "id=0x3002\nmask0=-1\nretain_every=7\n"),
       EVENT_SELECT_0},
      {dir.AddModule("rel_stress", "c.so", "id=0x3003\nmask1=-1\nretain_every=2\n"),
       EVENT_SELECT_1},
      {dir.AddModule("rel_stress", "d.so",
                     "id=0x3004\nmask0=-1\nmask1=-1\nuse_read=1\nread_posts=200\n"),
       EVENT_SELECT_0 | EVENT_SELECT_1},
  };
  Core core(dir.ExecutablePath());
  core.Start();
  for (Receiver& r : receivers) {
    r.delivered = ModuleFunction<Counter>(r.path, "rel_stress_delivered");
    r.errors = ModuleFunction<Total>(r.path, "rel_stress_errors");
    ASSERT_NE(r.delivered, nullptr);
  }
  const std::string reader = receivers[3].path;
  auto readsRunning = ModuleFunction<Running>(reader, "rel_stress_reads_running");
  auto readAccepted = ModuleFunction<Total>(reader, "rel_stress_read_accepted");

  // accepted[s][k]: events of sender s with select flag k (0 or 1) accepted.
  std::vector<std::array<uint64_t, 2>> accepted(SENDERS, {0, 0});
  std::atomic<int> refused{0};
  std::atomic<bool> posting{true};

  std::vector<std::thread> posters;
  for (int s = 0; s < SENDERS; ++s) {
    posters.emplace_back([&, s] {
      std::vector<unsigned char> payload(65536);
      for (uint32_t seq = 0; seq < static_cast<uint32_t>(perSender); ++seq) {
        const int k = seq % 2;
        EventRecord event = Record(SENDER_BASE + s, k ? EVENT_SELECT_1 : EVENT_SELECT_0, 0x10);
        event.length = seq % 997 == 0 ? 65536 : 8 + (seq * 37) % 1500;
        std::memcpy(payload.data(), &s, 4);
        std::memcpy(payload.data() + 4, &seq, 4);
        for (uint32_t i = 8; i < event.length; ++i)
          payload[i] = static_cast<unsigned char>(s + seq + i);
        event.data = payload.data();
        if (Post(event) == POST_ACCEPTED)
          ++accepted[s][k];
        else
          ++refused;
        // Keep the queue within bounds: wait while far ahead of delivery.
        // (Signed: delivery may already have passed this event.)
        while (int64_t{seq} - static_cast<int64_t>(receivers[3].delivered(s)) > 20000)
          std::this_thread::yield();
      }
    });
  }
  // Streams opened, cancelled and reopened while the posters run.
  std::thread streams([&] {
    for (uint32_t round = 0; posting.load(); ++round) {
      const uint32_t key = 1 + round % 4;
      EventRecord open = Record(0, EVENT_SELECT_0, 0x10);
      open.streamKey = key;
      Post(open);
      EventRecord cancel = Record(0, EVENT_CANCEL_STREAM, 0);
      cancel.streamKey = 1 + (round + 2) % 4;
      Post(cancel);
      while (readsRunning() > 2 && posting.load()) std::this_thread::yield();
    }
    for (uint32_t key = 1; key <= 4; ++key) {
      EventRecord cancel = Record(0, EVENT_CANCEL_STREAM, 0);
      cancel.streamKey = key;
      Post(cancel);
    }
  });
  for (auto& t : posters) t.join();
  posting.store(false);
  streams.join();

  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(WaitUntil([&] { return readsRunning() == 0; }, std::chrono::seconds(120)));
  for (const Receiver& r : receivers) {
    for (int s = 0; s < SENDERS; ++s) {
      const uint64_t expected = (r.flags & EVENT_SELECT_0 ? accepted[s][0] : 0) +
                                (r.flags & EVENT_SELECT_1 ? accepted[s][1] : 0);
      EXPECT_TRUE(WaitUntil([&] { return r.delivered(s) == expected; }, std::chrono::seconds(120)))
          << r.path << " sender " << s << ": " << r.delivered(s) << " of " << expected;
    }
    EXPECT_EQ(r.errors(), 0u) << r.path;
  }
  EXPECT_GT(readAccepted(), 0u);

  core.Stop();
  EXPECT_EQ(LivePayloadCopies(), 0);
  EXPECT_EQ(CoreTestAccess::HeldBuffers(core), 0u);
  EXPECT_TRUE(WaitUntil([&] { return CoreTestAccess::RegisteredWaiters(core) == 0; }));
}

}  // namespace
