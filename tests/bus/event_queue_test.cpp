// The event queue: first in, first out, across the blocks it grows by.
#include "bus/event_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace {

EventRecord Numbered(uint32_t n) {
  EventRecord record;
  std::memset(&record, 0, sizeof record);
  record.length = n;
  record.details[151] = static_cast<uint8_t>(n);  // the far end of the record travels too
  return record;
}

TEST(EventQueue, KeepsOrderThroughGrowthAndDrainingAtAnyFill) {
  // (records pushed before popping starts, pushes per pop afterwards)
  const struct {
    uint32_t prefill;
    int pushesPerPop;
  } cases[] = {{0, 1}, {1, 1}, {255, 1}, {256, 1}, {257, 2}, {1000, 0}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "prefill " << c.prefill << ", " << c.pushesPerPop);
    EventQueue queue;
    uint32_t pushed = 0, popped = 0;
    while (pushed < c.prefill) queue.push_back(Numbered(pushed++));
    for (int round = 0; round < 600; ++round) {
      for (int i = 0; i < c.pushesPerPop; ++i) queue.push_back(Numbered(pushed++));
      if (queue.empty()) continue;
      ASSERT_EQ(queue.front().length, popped);
      ASSERT_EQ(queue.front().details[151], static_cast<uint8_t>(popped));
      queue.pop_front();
      ++popped;
    }
    while (!queue.empty()) {
      ASSERT_EQ(queue.front().length, popped++);
      queue.pop_front();
    }
    EXPECT_EQ(popped, pushed);
    EXPECT_EQ(queue.size(), 0u);
    queue.push_back(Numbered(7));  // usable again once drained
    EXPECT_EQ(queue.front().length, 7u);
  }
}

TEST(EventQueue, SwapHandsOverTheContents) {
  EventQueue live, taken;
  for (uint32_t n = 0; n < 300; ++n) live.push_back(Numbered(n));
  live.pop_front();
  taken.swap(live);
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(taken.size(), 299u);
  for (uint32_t n = 1; n < 300; ++n) {
    ASSERT_EQ(taken.front().length, n);
    taken.pop_front();
  }
  live.push_back(Numbered(1));  // still usable; destroyed with a record in it
  EXPECT_EQ(live.size(), 1u);
}

TEST(EventQueue, ClaimedRecordsAreTakenWithoutTheLockWhileProducersPush) {
  // One producer pushes under the lock while the consumer claims what is
  // queued and takes it without the lock, across many block boundaries; the
  // count covers taken records until they are settled.
  constexpr uint32_t kEvents = 100000;
  EventQueue queue;
  std::mutex lock;
  std::thread producer([&] {
    for (uint32_t n = 0; n < kEvents; ++n) {
      std::lock_guard<std::mutex> guard(lock);
      ASSERT_TRUE(queue.push_back(Numbered(n)));
    }
  });
  uint32_t next = 0;
  while (next < kEvents) {
    size_t claimed;
    {
      std::lock_guard<std::mutex> guard(lock);
      claimed = queue.Claim();
      ASSERT_EQ(queue.size(), claimed);  // settled: only untaken records count
    }
    // Take some of the claim, and give the rest back now and then.
    const size_t take = next % 3 == 0 && claimed > 1 ? claimed / 2 : claimed;
    for (size_t i = 0; i < take; ++i) {
      EventRecord record;
      queue.TakeClaimed(record);
      ASSERT_EQ(record.length, next);
      ASSERT_EQ(record.details[151], static_cast<uint8_t>(next));
      ++next;
    }
    if (take != claimed) {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_GE(queue.size(), claimed);  // taken records still count until settled
      queue.EndClaim();
      EXPECT_EQ(queue.front().length, next);  // the rest stays first in line
    }
  }
  producer.join();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(queue.Claim(), 0u);
  EXPECT_TRUE(queue.empty());
  queue.push_back(Numbered(7));  // usable again once drained
  EXPECT_EQ(queue.front().length, 7u);
}

}  // namespace
