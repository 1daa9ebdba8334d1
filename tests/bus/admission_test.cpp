// Admission on a core whose queue is open but that has no dispatcher, so the
// verdicts and the queued records can be examined directly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus/payload_memory.h"
#include "tests/bus/bus_test_util.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

using namespace bustest;

namespace {

class AdmissionTest : public ::testing::Test {
 protected:
  AdmissionTest() : core(wxFileName("/nonexistent/qvServer")) {
    baseline = LivePayloadCopies();
    CoreTestAccess::AcceptEvents(core);
  }
  ~AdmissionTest() override {
    core.Stop();  // discards and frees what is still queued
    EXPECT_EQ(LivePayloadCopies(), baseline);
  }
  size_t Queued() { return CoreTestAccess::QueuedEvents(core); }

  long baseline;
  Core core;
};

TEST_F(AdmissionTest, AnnouncementAdmits766CountedEventsThenLapses) {
  const uint32_t sender = 0x100;
  EXPECT_EQ(Post(Counted(sender)), POST_NOT_ADMITTED);
  EXPECT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  for (int i = 0; i < 766; ++i) ASSERT_EQ(Post(Counted(sender)), POST_ACCEPTED) << i;
  EXPECT_EQ(Post(Counted(sender)), POST_ADMISSION_LAPSED);
  EXPECT_FALSE(CoreTestAccess::Admission(core, sender));
  EXPECT_EQ(Post(Counted(sender)), POST_NOT_ADMITTED);
  EXPECT_EQ(Queued(), 1u + 766u);
  // A new announcement admits the sender again and is itself queued.
  EXPECT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  EXPECT_EQ(Queued(), 1u + 766u + 1u);
  EXPECT_EQ(Post(Counted(sender)), POST_ACCEPTED);
}

TEST_F(AdmissionTest, ReannouncementResetsTheCounterWithoutCountingItself) {
  const uint32_t sender = 0x101;
  ASSERT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Post(Counted(sender)), POST_ACCEPTED);
  EXPECT_EQ(CoreTestAccess::Admission(core, sender), 500u);
  EXPECT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  EXPECT_EQ(CoreTestAccess::Admission(core, sender), 0u);
}

TEST_F(AdmissionTest, ThrottlingWithdrawsAdmissions) {
  const uint32_t admitted = 0x102, fresh = 0x103;
  ASSERT_EQ(Post(Announcement(admitted)), POST_ACCEPTED);
  CoreTestAccess::SetThrottling(core, true);
  EXPECT_EQ(Post(Announcement(fresh)), POST_THROTTLED);
  EXPECT_FALSE(CoreTestAccess::Admission(core, fresh));
  EXPECT_EQ(Post(Counted(admitted)), POST_THROTTLED);
  EXPECT_FALSE(CoreTestAccess::Admission(core, admitted));
  // Events that are not counted pass while throttling.
  EXPECT_EQ(Post(Record(admitted, EVENT_SELECT_1, 0x01000005)), POST_ACCEPTED);
  CoreTestAccess::SetThrottling(core, false);
  EXPECT_EQ(Post(Counted(admitted)), POST_NOT_ADMITTED);
  EXPECT_EQ(Post(Announcement(admitted)), POST_ACCEPTED);
  EXPECT_EQ(Post(Counted(admitted)), POST_ACCEPTED);
}

TEST_F(AdmissionTest, OnlySelect0WithTypeBit24IsCounted) {
  const uint32_t sender = 0x104;
  struct Case {
    uint32_t flags, type;
    int32_t expected;
  } cases[] = {
      {EVENT_SELECT_0, 0x01000005, POST_NOT_ADMITTED},
      {EVENT_SELECT_0 | EVENT_SELECT_3, 0x03000005, POST_NOT_ADMITTED},
      {EVENT_SELECT_0, 0x02000005, POST_ACCEPTED},  // bit 24 clear
      {EVENT_SELECT_1, 0x01000005, POST_ACCEPTED},  // bit 0 clear
      {0, 0x01000005, POST_ACCEPTED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Post(Record(sender, c.flags, c.type)), c.expected)
        << std::hex << c.flags << " " << c.type;
}

TEST_F(AdmissionTest, QueuedRecordCarriesItsOwnCopyOfThePayload) {
  char buffer[] = "hello";
  ASSERT_EQ(Post(Record(0x105, EVENT_SELECT_1, 0x42, buffer, 5)), POST_ACCEPTED);
  std::memset(buffer, 'x', sizeof buffer);  // the poster may reuse its buffer at once
  // Non-null data with length 0, and length without data, travel as no payload.
  ASSERT_EQ(Post(Record(0x105, EVENT_SELECT_1, 0x42, buffer, 0)), POST_ACCEPTED);
  ASSERT_EQ(Post(Record(0x105, EVENT_SELECT_1, 0x42, nullptr, 5)), POST_ACCEPTED);
  auto queued = CoreTestAccess::TakeQueued(core);
  ASSERT_EQ(queued.size(), 3u);
  ASSERT_NE(queued[0].data, nullptr);
  EXPECT_NE(queued[0].data, buffer);
  EXPECT_EQ(queued[0].length, 5u);
  EXPECT_EQ(std::string(static_cast<char*>(queued[0].data), 5), "hello");
  for (int i : {1, 2}) {
    EXPECT_EQ(queued[i].data, nullptr);
    EXPECT_EQ(queued[i].length, 0u);
  }
  EXPECT_EQ(LivePayloadCopies(), baseline + 1);
  CoreTestAccess::BusOf(core).FreePayload(queued[0].data, queued[0].length);
}

TEST_F(AdmissionTest, WholeWordRequestsAreRecognisedOnlyByEquality) {
  // A release whatever the sender: sender 0 with EVENT_RELEASE is no stream request.
  ASSERT_EQ(Post(Record(0, EVENT_CANCEL_STREAM, 0, nullptr, 0, 7)), POST_ACCEPTED);
  EXPECT_TRUE(CoreTestAccess::Cancelled(core, 7));
  EXPECT_EQ(Post(Record(0, EVENT_RELEASE, 0, nullptr, 0, 7)), POST_ACCEPTED);
  EXPECT_TRUE(CoreTestAccess::Cancelled(core, 7));
  // 0x1200 is neither a release nor a cancellation: from sender 0 it opens.
  EXPECT_EQ(Post(Record(0, EVENT_CANCEL_STREAM | EVENT_RELEASE, 0, nullptr, 0, 7)), POST_ACCEPTED);
  EXPECT_FALSE(CoreTestAccess::Cancelled(core, 7));
  // A cancellation flag from a module is an ordinary event.
  char payload[3] = {1, 2, 3};
  EXPECT_EQ(Post(Record(0x106, EVENT_CANCEL_STREAM, 0, payload, 3)), POST_ACCEPTED);
  EXPECT_EQ(Queued(), 1u);
}

TEST_F(AdmissionTest, ReleasesNeverFreeWhatIsNotADispatchedCopy) {
  char notAPayload[16] = {};
  EXPECT_EQ(Post(Record(0x107, EVENT_RELEASE, 0, notAPayload)), POST_ACCEPTED);
  EXPECT_EQ(Post(Record(0x107, EVENT_RELEASE, 0, nullptr)), POST_ACCEPTED);
  // A copy still in the queue has no holds yet; a stray release leaves it.
  ASSERT_EQ(Post(Record(0x107, EVENT_SELECT_1, 0x42, "abc", 3)), POST_ACCEPTED);
  auto queued = CoreTestAccess::TakeQueued(core);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(Post(Record(0x107, EVENT_RELEASE, 0, queued[0].data)), POST_ACCEPTED);
  EXPECT_EQ(LivePayloadCopies(), baseline + 1);
  CoreTestAccess::BusOf(core).FreePayload(queued[0].data, queued[0].length);
}

TEST_F(AdmissionTest, AFailedCopyAnswersNoMemoryAndWithdrawsTheAdmission) {
  const uint32_t sender = 0x108;
  ASSERT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  SetPayloadFailureHook([](size_t) { return true; });
  EventRecord ev = Counted(sender);
  ev.data = const_cast<char*>("frame");
  ev.length = 5;
  EXPECT_EQ(Post(ev), POST_NO_MEMORY);
  SetPayloadFailureHook(nullptr);
  EXPECT_FALSE(CoreTestAccess::Admission(core, sender));
  EXPECT_EQ(Post(Counted(sender)), POST_NOT_ADMITTED);
}

TEST_F(AdmissionTest, StreamPostsNeedARegisteredThreadAndAnOpenKey) {
  char payload[8] = {};
  // Not a call thread: refused, and the copy is freed.
  EXPECT_EQ(Post(Record(0x109, EVENT_SELECT_1, 0x42, payload, 8, 7)), POST_STREAM_REFUSED);
  EXPECT_EQ(LivePayloadCopies(), baseline);

  ThreadWaitTable& table = CoreTestAccess::WaitTable(core);
  table.RegisterWaiter(7, pthread_self());
  // A registered thread's post without payload never waits.
  EXPECT_EQ(Post(Record(0x109, EVENT_SELECT_1, 0x42, nullptr, 0, 7)), POST_ACCEPTED);
  EXPECT_EQ(Post(Record(0x109, EVENT_SELECT_1, 0x42, nullptr, 0, 7)), POST_ACCEPTED);

  // A cancelled key is refused; a counted event is counted before that.
  const uint32_t sender = 0x10A;
  ASSERT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  ASSERT_EQ(Post(Record(0, EVENT_CANCEL_STREAM, 0, nullptr, 0, 7)), POST_ACCEPTED);
  EventRecord counted = Counted(sender);
  counted.streamKey = 7;
  EXPECT_EQ(Post(counted), POST_STREAM_REFUSED);
  EXPECT_EQ(CoreTestAccess::Admission(core, sender), 1u);
  EXPECT_EQ(Post(Record(0x109, EVENT_SELECT_1, 0x42, nullptr, 0, 7)), POST_STREAM_REFUSED);
  // Opening the key again (here with flags 0: no call threads) clears the mark.
  ASSERT_EQ(Post(Record(0, 0, 0, nullptr, 0, 7)), POST_ACCEPTED);
  EXPECT_EQ(Post(Record(0x109, EVENT_SELECT_1, 0x42, nullptr, 0, 7)), POST_ACCEPTED);
  table.UnregisterWaiter(7, pthread_self());
  EXPECT_EQ(CoreTestAccess::RegisteredWaiters(core), 0u);
}

// A paced post waits for the previous payload; if the stream is cancelled
// meanwhile it is refused when it wakes, and the thread's next post (after a
// new opening of the key) does not wait for a payload that was never queued.
TEST_F(AdmissionTest, APacedPostWaitsUntilThePreviousPayloadIsFreed) {
  for (const bool cancelDuringTheWait : {false, true}) {
    SCOPED_TRACE(cancelDuringTheWait ? "cancelled during the wait" : "not cancelled");
    std::atomic<int> stage{0};
    std::atomic<int> second{-100}, third{-100};
    std::thread poster([&] {
      CoreTestAccess::WaitTable(core).RegisterWaiter(9, pthread_self());
      EXPECT_EQ(Post(Record(0x10B, EVENT_SELECT_1, 0x42, "A", 1, 9)), POST_ACCEPTED);
      stage = 1;
      second = Post(Record(0x10B, EVENT_SELECT_1, 0x42, "B", 1, 9));
      stage = 2;
      while (stage != 3) std::this_thread::yield();
      third = Post(Record(0x10B, EVENT_SELECT_1, 0x42, "C", 1, 9));
      stage = 4;
      CoreTestAccess::WaitTable(core).UnregisterWaiter(9, pthread_self());
    });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return stage >= 1; }));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Queued() == 1; }));
    auto first = CoreTestAccess::TakeQueued(core);
    ASSERT_EQ(first.size(), 1u);
    // B's copy is made before its post waits.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return LivePayloadCopies() == baseline + 2; }));
    // The payload of A is still alive, so B cannot have been admitted.
    EXPECT_EQ(stage.load(), 1);
    EXPECT_EQ(Queued(), 0u);
    if (cancelDuringTheWait) {
      ASSERT_EQ(Post(Record(0, EVENT_CANCEL_STREAM, 0, nullptr, 0, 9)), POST_ACCEPTED);
    }
    CoreTestAccess::BusOf(core).FreePayload(first[0].data, first[0].length);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return stage == 2; }));
    auto queued = CoreTestAccess::TakeQueued(core);
    if (cancelDuringTheWait) {
      EXPECT_EQ(second.load(), POST_STREAM_REFUSED);
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(LivePayloadCopies(), baseline);
      ASSERT_EQ(Post(Record(0, 0, 0, nullptr, 0, 9)), POST_ACCEPTED);  // opened again
    } else {
      EXPECT_EQ(second.load(), POST_ACCEPTED);
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(static_cast<char*>(queued[0].data)[0], 'B');
      CoreTestAccess::BusOf(core).FreePayload(queued[0].data, queued[0].length);
    }
    stage = 3;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return stage == 4; }));
    poster.join();
    EXPECT_EQ(third.load(), POST_ACCEPTED);
    queued = CoreTestAccess::TakeQueued(core);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(static_cast<char*>(queued[0].data)[0], 'C');
    CoreTestAccess::BusOf(core).FreePayload(queued[0].data, queued[0].length);
  }
}

TEST_F(AdmissionTest, CoreTextsCarryNoTerminatingZero) {
  CoreTestAccess::BusOf(core).PostText("12345");
  auto queued = CoreTestAccess::TakeQueued(core);
  ASSERT_EQ(queued.size(), 1u);
  const EventRecord& ev = queued[0];
  EXPECT_EQ(ev.header.size, sizeof(EventRecord));
  EXPECT_EQ(ev.sender, CORE_ID);
  EXPECT_EQ(ev.flags, EVENT_SELECT_6);
  EXPECT_EQ(ev.type, TYPE_TEXT_MESSAGE);
  EXPECT_EQ(ev.streamKey, 0u);
  ASSERT_EQ(ev.length, 5u);
  EXPECT_EQ(std::string(static_cast<char*>(ev.data), ev.length), "12345");
  CoreTestAccess::BusOf(core).FreePayload(ev.data, ev.length);
}

TEST_F(AdmissionTest, OnlyAcceptedPostsWakeASleepingDispatcher) {
  CoreTestAccess::AcceptEvents(core);  // resets the trigger; the dispatcher "sleeps"
  EXPECT_EQ(Post(Counted(0x10C)), POST_NOT_ADMITTED);
  EXPECT_FALSE(CoreTestAccess::TriggerSignalled(core));
  EXPECT_EQ(Post(Record(0x10C, EVENT_SELECT_1)), POST_ACCEPTED);
  EXPECT_TRUE(CoreTestAccess::TriggerSignalled(core));
  // A dispatcher that is awake sees the queue move by itself.
  CoreTestAccess::ResetTrigger(core);
  CoreTestAccess::SetDispatcherSleeping(core, false);
  EXPECT_EQ(Post(Record(0x10C, EVENT_SELECT_1)), POST_ACCEPTED);
  EXPECT_FALSE(CoreTestAccess::TriggerSignalled(core));
  EXPECT_EQ(CoreTestAccess::TakeQueued(core).size(), 2u);
}

TEST(AdmissionAfterStop, PostsAreRefusedAndNothingIsKept) {
  const long baseline = LivePayloadCopies();
  {
    Core core(wxFileName("/nonexistent/qvServer"));
    CoreTestAccess::AcceptEvents(core);
    core.Stop();
    EXPECT_EQ(Post(Record(0x10D, EVENT_SELECT_1, 0x42, "late", 4)), POST_NOT_ADMITTED);
    EXPECT_EQ(CoreTestAccess::QueuedEvents(core), 0u);
    EXPECT_FALSE(CoreTestAccess::HasTrigger(core));
  }
  // No core at all.
  EXPECT_EQ(Post(Record(0x10D, EVENT_SELECT_1, 0x42, "late", 4)), POST_NOT_ADMITTED);
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

}  // namespace
