// The bus's per-thread counters add up exactly, whatever threads do: several
// threads posting as one sender, a thread switching senders, threads that
// end with counts not yet flushed, copies made on one thread and freed on
// another, and a table cleared or destroyed while threads still hold counts
// for it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "bus/bus_stats.h"
#include "bus/payload_memory.h"
#include "plugin/qvplugin.h"

namespace {

TEST(Counters, QueuedPostsAddUpAcrossThreadsSendersAndThreadEnds) {
  auto stats = std::make_unique<SenderStats>();
  constexpr int THREADS = 4, POSTS = 10000;
  // Each thread posts as its own sender and as a shared one, switching every
  // few posts, and ends with a count still in its block.
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < POSTS; ++i) stats->CountQueued(i % 7 < 3 ? 100 : 200 + t);
      SenderStats::CountUnqueued(stats->For(100), POST_NO_MEMORY);
    });
  }
  for (auto& thread : threads) thread.join();
  // This thread keeps a count in its block while the sums are read.
  for (int i = 0; i < 5; ++i) stats->CountQueued(100);

  int shared = 0;
  for (int i = 0; i < POSTS; ++i) shared += i % 7 < 3;
  EXPECT_EQ(stats->Posted(100), uint64_t(THREADS * shared + THREADS + 5));
  for (int t = 0; t < THREADS; ++t)
    EXPECT_EQ(stats->Posted(200 + t), uint64_t(POSTS - shared)) << t;
  EXPECT_EQ(stats->Find(100)->refused[RefusalIndex(POST_NO_MEMORY)].load(), uint64_t(THREADS));

  // Cleared: every count is gone, also the one in this thread's block.
  stats->Clear();
  EXPECT_EQ(stats->Posted(100), 0u);
  stats->CountQueued(100);
  EXPECT_EQ(stats->Posted(100), 1u);

  // Destroyed with a count in this thread's block, and a new table in its
  // place: the block is never flushed into the old one, nor counted in the
  // new one.
  stats.reset();
  stats = std::make_unique<SenderStats>();
  EXPECT_EQ(stats->Posted(100), 0u);
  stats->CountQueued(100);
  EXPECT_EQ(stats->Posted(100), 1u);
}

// Every sender id has counts of its own, the highest and those that hash to
// the same place included.
TEST(Counters, EverySenderIdKeepsItsOwnCounts) {
  SenderStats stats;
  const uint32_t senders[] = {0xFFFFFFFFu, 1023, 0, 1, 2047, 0x80000000u};
  for (uint32_t sender : senders) {
    for (int i = 0; i < 4; ++i) stats.CountQueued(sender);
    SenderStats::CountUnqueued(stats.For(sender), POST_NOT_ADMITTED);
  }
  for (uint32_t sender : senders) EXPECT_EQ(stats.Posted(sender), 5u) << std::hex << sender;
}

TEST(Counters, PayloadCopiesMadeOnOneThreadAndFreedOnAnotherAddUp) {
  const long copies = LivePayloadCopies(), bytes = LivePayloadBytes();
  constexpr int COPIES = 1000;
  std::vector<void*> made(COPIES);
  long asked = 0;
  std::thread maker([&] {
    for (int i = 0; i < COPIES; ++i) {
      made[i] = AllocatePayloadCopy(1 + i * 7);
      asked += 1 + i * 7;
    }
  });
  maker.join();  // ends with its block's counts retired
  EXPECT_EQ(LivePayloadCopies(), copies + COPIES);
  EXPECT_EQ(LivePayloadBytes(), bytes + asked);

  std::thread freer([&] {
    for (int i = 0; i < COPIES / 2; ++i) FreePayloadCopy(made[i], 1 + i * 7);
  });
  freer.join();
  for (int i = COPIES / 2; i < COPIES; ++i) FreePayloadCopy(made[i], 1 + i * 7);
  EXPECT_EQ(LivePayloadCopies(), copies);
  EXPECT_EQ(LivePayloadBytes(), bytes);
}

}  // namespace
