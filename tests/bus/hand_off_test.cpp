// The hand-off: one lane per posting thread, merged by ticket.
#include "bus/hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/core_test_access.h"

namespace {

EventRecord Numbered(uint32_t n, uint32_t length = 0) {
  EventRecord record;
  std::memset(&record, 0, sizeof record);
  record.header = {sizeof(EventRecord), 1};
  record.length = length;
  record.sender = n;
  record.details[151] = static_cast<uint8_t>(n);  // the far end of the record travels too
  return record;
}

constexpr QueueLimits ROOMY = {uint64_t{1} << 40, size_t{1} << 30};

TEST(HandOff, KeepsOneThreadsOrderThroughGrowthAndDrainingAtAnyFill) {
  // (events pushed before taking starts, pushes per take afterwards)
  const struct {
    uint32_t prefill;
    int pushesPerTake;
  } cases[] = {{0, 1}, {1, 1}, {63, 1}, {64, 1}, {65, 2}, {1000, 0}, {3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "prefill " << c.prefill << ", " << c.pushesPerTake);
    HandOff handOff;
    handOff.Open(ROOMY);
    uint32_t pushed = 0, taken = 0;
    QueuedEvent event;
    while (pushed < c.prefill)
      ASSERT_EQ(handOff.Push(Numbered(pushed++), true).verdict, HandOff::Verdict::QUEUED);
    for (int round = 0; round < 600; ++round) {
      for (int i = 0; i < c.pushesPerTake; ++i) handOff.Push(Numbered(pushed++), true);
      if (!handOff.Take(event)) continue;
      ASSERT_EQ(event.body.sender, taken);
      ASSERT_EQ(event.body.details[151], static_cast<uint8_t>(taken));
      ++taken;
    }
    while (handOff.Take(event)) ASSERT_EQ(event.body.sender, taken++);
    EXPECT_EQ(taken, pushed);
    handOff.Settle();
    EXPECT_EQ(handOff.Depth(), 0u);
  }
}

TEST(HandOff, DeliversAPostThatReturnedBeforeAnotherBeganFirst) {
  // Four threads post flat out while one takes. Each event carries how many
  // posts had returned before its own began; that many events must be
  // delivered ahead of it. One thread's events keep their order.
  constexpr uint32_t THREADS = 4, EACH = 50000;
  HandOff handOff;
  handOff.Open(ROOMY);
  std::atomic<uint32_t> returned{0};
  std::vector<std::thread> posters;
  for (uint32_t t = 0; t < THREADS; ++t) {
    posters.emplace_back([&, t] {
      for (uint32_t n = 0; n < EACH; ++n) {
        EventRecord record = Numbered(t);
        const uint32_t before = returned.load();
        std::memcpy(record.details, &before, sizeof before);
        std::memcpy(record.details + 4, &n, sizeof n);
        ASSERT_EQ(handOff.Push(record, true).verdict, HandOff::Verdict::QUEUED);
        returned.fetch_add(1);
      }
    });
  }
  uint32_t delivered = 0, late = 0;
  uint32_t next[THREADS] = {};
  QueuedEvent event;
  while (delivered < THREADS * EACH) {
    if (!handOff.Take(event)) {
      handOff.Settle();
      continue;
    }
    uint32_t before, n;
    std::memcpy(&before, event.body.details, sizeof before);
    std::memcpy(&n, event.body.details + 4, sizeof n);
    if (before > delivered) ++late;
    ASSERT_EQ(n, next[event.body.sender]++) << "thread " << event.body.sender;
    ++delivered;
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_EQ(late, 0u);
  EXPECT_FALSE(handOff.Take(event));
}

TEST(HandOff, BoundsRefuseAtTheLimitAndAdmitAgainOnceSettled) {
  HandOff handOff;
  handOff.Open({100, 3});
  using V = HandOff::Verdict;
  EXPECT_EQ(handOff.Push(Numbered(0, 60), true).verdict, V::QUEUED);
  EXPECT_EQ(handOff.Push(Numbered(1, 41), true).verdict, V::FULL);    // 101 bytes
  EXPECT_EQ(handOff.Push(Numbered(2, 40), true).verdict, V::QUEUED);  // exactly 100
  EXPECT_EQ(handOff.Push(Numbered(3), true).verdict, V::QUEUED);      // third event
  // A fourth is too many, however often it is tried: refusals take no place.
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(handOff.Push(Numbered(4), true).verdict, V::FULL);
  EXPECT_EQ(handOff.Depth(), 3u);
  EXPECT_EQ(handOff.Push(Numbered(5, 1000), false).verdict, V::QUEUED);  // the core's own
  EXPECT_EQ(handOff.Bytes(), 1100u);
  std::vector<uint32_t> order;
  QueuedEvent event;
  uint64_t bytes = 0;
  while (handOff.Take(event)) {
    order.push_back(event.body.sender);
    bytes += event.body.length;
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 3, 5}));
  EXPECT_GE(handOff.HighWater(), 4u);
  EXPECT_EQ(handOff.Depth(), 0u);  // taken, though not yet settled
  handOff.Settle();
  EXPECT_EQ(handOff.Depth(), 0u);
  EXPECT_EQ(handOff.Bytes(), 0u);
  EXPECT_EQ(handOff.Push(Numbered(6, 100), true).verdict, V::QUEUED);
}

// What the reports show as queued leaves out what the dispatcher has taken,
// also before it settles (a slow subscriber takes one event at a time).
TEST(HandOff, QueuedCountsLeaveOutTakenEventsAtOnce) {
  HandOff handOff;
  handOff.Open(ROOMY);
  for (uint32_t n = 0; n < 10; ++n) handOff.Push(Numbered(n, 1000), true);
  QueuedEvent event;
  for (uint32_t taken = 1; taken <= 10; ++taken) {
    ASSERT_TRUE(handOff.Take(event));
    EXPECT_EQ(handOff.Depth(), 10u - taken);
    EXPECT_EQ(handOff.Bytes(), (10u - taken) * 1000u);
  }
  EXPECT_EQ(handOff.HighWater(), 10u);
  handOff.Settle();
  EXPECT_EQ(handOff.Depth(), 0u);
  EXPECT_EQ(handOff.Bytes(), 0u);
}

TEST(HandOff, CloseRefusesLaterPostsAndDrainTakesTheRestInOrder) {
  HandOff handOff;
  EXPECT_FALSE(handOff.Accepting());  // closed until opened
  EXPECT_EQ(handOff.Push(Numbered(0), true).verdict, HandOff::Verdict::CLOSED);
  handOff.Open(ROOMY);
  for (uint32_t n = 0; n < 100; ++n) handOff.Push(Numbered(n, 8), true);
  handOff.Close();
  EXPECT_FALSE(handOff.Accepting());
  EXPECT_EQ(handOff.Push(Numbered(100), false).verdict, HandOff::Verdict::CLOSED);
  uint32_t expected = 0;
  EXPECT_EQ(
      handOff.Drain([&](const QueuedEvent& event) { EXPECT_EQ(event.body.sender, expected++); }),
      100u);
  EXPECT_EQ(handOff.Depth(), 0u);
  EXPECT_EQ(handOff.Bytes(), 0u);
  handOff.Reset();
  handOff.Open(ROOMY);  // usable again
  EXPECT_EQ(handOff.Push(Numbered(7), true).verdict, HandOff::Verdict::QUEUED);
  QueuedEvent event;
  ASSERT_TRUE(handOff.Take(event));
  EXPECT_EQ(event.body.sender, 7u);
}

// Once the stop begins only the dispatcher's own thread (modules replying
// from inside their calls) still queues; after the close nobody does.
TEST(HandOff, TheStopAdmitsOnlyTheConsumersPostsUntilItCloses) {
  HandOff handOff;
  handOff.Open(ROOMY);
  handOff.BecomeConsumer();
  using V = HandOff::Verdict;
  auto postElsewhere = [&](uint32_t n) {
    V verdict = V::QUEUED;
    std::thread([&] { verdict = handOff.Push(Numbered(n), true).verdict; }).join();
    return verdict;
  };
  EXPECT_EQ(postElsewhere(0), V::QUEUED);
  handOff.BeginStop();
  EXPECT_FALSE(handOff.Accepting());
  EXPECT_EQ(postElsewhere(1), V::CLOSED);
  EXPECT_EQ(handOff.Push(Numbered(2), true).verdict, V::QUEUED);
  EXPECT_EQ(handOff.Push(Numbered(3), false).verdict, V::QUEUED);
  EXPECT_EQ(handOff.Depth(), 3u);
  handOff.Close();
  EXPECT_EQ(handOff.Push(Numbered(4), true).verdict, V::CLOSED);
  EXPECT_EQ(postElsewhere(5), V::CLOSED);
  std::vector<uint32_t> order;
  handOff.Drain([&](const QueuedEvent& event) { order.push_back(event.body.sender); });
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 2, 3}));
}

TEST(HandOff, WakesOnlyADispatcherThatSleeps) {
  HandOff handOff;
  handOff.Open(ROOMY);
  EXPECT_FALSE(handOff.Push(Numbered(0), true).wake);
  handOff.SetSleeping(true);
  EXPECT_TRUE(handOff.Push(Numbered(1), true).wake);
  EXPECT_TRUE(handOff.Pending());
}

// A thread-local whose destructor posts after the thread's lane reference
// is gone: the post goes through the shared lane.
struct PostAtExit {
  HandOff* handOff = nullptr;
  ~PostAtExit() {
    if (handOff != nullptr) handOff->Push(Numbered(1000), true);
  }
};
thread_local PostAtExit postAtExit;

TEST(HandOff, LanesOfEndedThreadsAreReclaimedAndLateThreadsStillPost) {
  HandOff handOff;
  handOff.Open(ROOMY);
  for (int t = 0; t < 100; ++t) {
    std::thread([&, t] {
      postAtExit.handOff = &handOff;  // constructed before the lane reference
      handOff.Push(Numbered(t), true);
    }).join();
  }
  EXPECT_GT(CoreTestAccess::LaneCount(handOff), 100u);
  uint32_t ordinary = 0, atExit = 0;
  QueuedEvent event;
  for (int settles = 0; settles < 200; ++settles) {
    while (handOff.Take(event)) ++(event.body.sender == 1000 ? atExit : ordinary);
    handOff.Settle();
  }
  EXPECT_EQ(ordinary, 100u);
  EXPECT_EQ(atExit, 100u);
  EXPECT_EQ(CoreTestAccess::LaneCount(handOff), 1u);  // the shared lane
}

TEST(HandOff, LanesComeAndGoWhileTheDispatcherTakes) {
  // Short-lived posting threads, one after another, while the consumer
  // takes and settles (and so reclaims ended threads' lanes) all the time:
  // every lane registered meanwhile is still found.
  constexpr int THREADS = 300, EACH = 10;
  HandOff handOff;
  handOff.Open(ROOMY);
  std::thread spawner([&] {
    for (int t = 0; t < THREADS; ++t) {
      std::thread([&, t] {
        for (int n = 0; n < EACH; ++n) handOff.Push(Numbered(t), true);
      }).join();
    }
  });
  int taken = 0;
  QueuedEvent event;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken < THREADS * EACH && std::chrono::steady_clock::now() < deadline) {
    if (handOff.Take(event)) {
      ++taken;
    } else {
      handOff.Settle();
    }
  }
  spawner.join();
  EXPECT_EQ(taken, THREADS * EACH);
}

TEST(HandOff, AThreadOutlivesTheHandOffItPostedTo) {
  // The thread's reference to its lane is forgotten with the hand-off; its
  // next post, to a new hand-off (perhaps at the same address), gets a new
  // lane.
  std::atomic<int> step{0};
  std::atomic<HandOff*> target{nullptr};
  std::thread poster([&] {
    for (int round = 1; round <= 2; ++round) {
      while (step.load() != 2 * round - 1) std::this_thread::yield();
      EXPECT_EQ(target.load()->Push(Numbered(round), true).verdict, HandOff::Verdict::QUEUED);
      step.store(2 * round);
    }
  });
  for (int round = 1; round <= 2; ++round) {
    auto handOff = std::make_unique<HandOff>();
    handOff->Open(ROOMY);
    target.store(handOff.get());
    step.store(2 * round - 1);
    while (step.load() != 2 * round) std::this_thread::yield();
    QueuedEvent event;
    ASSERT_TRUE(handOff->Take(event));
    EXPECT_EQ(event.body.sender, static_cast<uint32_t>(round));
  }
  poster.join();
}

}  // namespace
