// The event queue: first in, first out, across the blocks it grows by.
#include "bus/event_queue.h"

#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
