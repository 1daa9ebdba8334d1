// The throttling state machine, fed samples directly, and how admission
// follows it.
#include <gtest/gtest.h>

#include "tests/bus/bus_test_util.h"
#include "tests/housekeeping/housekeeping_test_util.h"

using namespace hktest;

namespace {

// The times are chosen by each case instead of being read from a clock, so steps that jump
// backwards can be tested as easily as a long hold.
struct Sample {
  bool low;
  int32_t now;
};

// The samples go in order into a fresh core. posted is the whole expected queue in order, so an
// empty list means that nothing may be posted.
struct ThrottlingCase {
  const char* name;
  std::vector<Sample> samples;
  std::vector<Posted> posted;
  // While a hold is pending this is the time of the latest low sample; it is 0 before the first
  // low sample and again after a release.
  int32_t lastLowSample;  // afterwards
};

// The base must not be 0, because a stored low time of 0 means no hold: a case that ends at t
// could not be told from a released one.
constexpr int32_t t = static_cast<int32_t>(T0);

TEST(Throttling, AnnouncesLowMemoryAndReleasesAfterTheHold) {
  // Low at t and again at t + 40 moves the release from t + 60 to t + 100, and the release
  // document carries t + 40, the low sample's time, not the releasing sample's. The latest low
  // sample counts even if its time is earlier: low at t - 3600 after low at t releases at t -
  // 3540.
  const ThrottlingCase cases[] = {
      {"ok samples say nothing", {{false, t}, {false, t + 100}}, {}, 0},
      {"low announces once",
       {{true, t}, {true, t + 1}, {true, t + 2}},
       {Text(LOW_TEXT), MemoryDocument(1, t)},
       t + 2},
      {"no release before 60 s",
       {{true, t}, {false, t + 1}, {false, t + 59}},
       {Text(LOW_TEXT), MemoryDocument(1, t)},
       t},
      {"release at the first sample at or after t+60",
       {{true, t}, {false, t + 1}, {false, t + 59}, {false, t + 60}, {false, t + 61}},
       {Text(LOW_TEXT), MemoryDocument(1, t), Text(OK_TEXT), MemoryDocument(0, t)},
       0},
      {"a late sample releases with the low sample's time",
       {{true, t}, {false, t + 500}},
       {Text(LOW_TEXT), MemoryDocument(1, t), Text(OK_TEXT), MemoryDocument(0, t)},
       0},
      {"a new low sample restarts the hold without a second text",
       {{true, t}, {false, t + 30}, {true, t + 40}, {false, t + 60}, {false, t + 99}},
       {Text(LOW_TEXT), MemoryDocument(1, t)},
       t + 40},
      {"restarted hold ends at t+100 with Time t+40",
       {{true, t}, {false, t + 30}, {true, t + 40}, {false, t + 99}, {false, t + 100}},
       {Text(LOW_TEXT), MemoryDocument(1, t), Text(OK_TEXT), MemoryDocument(0, t + 40)},
       0},
      {"low again after a release announces again",
       {{true, t}, {false, t + 60}, {true, t + 61}},
       {Text(LOW_TEXT), MemoryDocument(1, t), Text(OK_TEXT), MemoryDocument(0, t), Text(LOW_TEXT),
        MemoryDocument(1, t + 61)},
       t + 61},
      {"clock set back: the hold waits for the clock to catch up",
       {{true, t}, {false, t - 3600}, {false, t + 59}},
       {Text(LOW_TEXT), MemoryDocument(1, t)},
       t},
      {"clock set back: released 60 s after the old low sample",
       {{true, t}, {false, t - 3600}, {false, t + 60}},
       {Text(LOW_TEXT), MemoryDocument(1, t), Text(OK_TEXT), MemoryDocument(0, t)},
       0},
      {"clock set back: a new low sample moves the hold back",
       {{true, t}, {true, t - 3600}, {false, t - 3540}},
       {Text(LOW_TEXT), MemoryDocument(1, t), Text(OK_TEXT), MemoryDocument(0, t - 3600)},
       0},
  };
  for (const ThrottlingCase& c : cases) {
    // The pending hold and the queue outlive a sample, so each case needs a core of its own.
    QueueingCore q;
    for (const Sample& s : c.samples) {
      CoreTestAccess::HousekeepingOf(q.core).UpdateThrottling(s.low, s.now);
      // The flag follows every sample, whatever the modules were told.
      EXPECT_EQ(CoreTestAccess::Throttling(q.core), s.low) << c.name << " at " << s.now - t;
    }
    // The queue is read once after the last sample, so a surplus text or a wrong order fails along
    // with a missing one.
    EXPECT_EQ(TakePosted(q.core), c.posted) << c.name;
    EXPECT_EQ(CoreTestAccess::LastLowSample(q.core), c.lastLowSample) << c.name;
  }
}

TEST(Throttling, AdmissionRefusesCountedEventsOnlyWhileTheLatestSampleIsLow) {
  using bustest::Announcement;
  using bustest::Counted;
  using bustest::Post;
  QueueingCore q;
  const uint32_t sender = 0x2000;
  // The announcement must come first, since a counted event from a sender without admission is
  // refused.
  ASSERT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  ASSERT_EQ(Post(Counted(sender)), POST_ACCEPTED);

  CoreTestAccess::HousekeepingOf(q.core).UpdateThrottling(true, t);
  EXPECT_EQ(Post(Counted(sender)), POST_THROTTLED);
  // The refusal withdrew the admission; announcing is refused as well.
  EXPECT_EQ(Post(Counted(sender)), POST_NOT_ADMITTED);
  EXPECT_EQ(Post(Announcement(sender)), POST_THROTTLED);

  // Memory is fine again: the modules are still told to throttle for the
  // hold, but admission accepts at once.
  CoreTestAccess::HousekeepingOf(q.core).UpdateThrottling(false, t + 1);
  // One second into the hold the low time is still stored, which proves that the next two posts
  // are accepted before any release.
  EXPECT_EQ(CoreTestAccess::LastLowSample(q.core), t);
  // The throttled post took the sender's admission away, so it has to announce again before it can
  // post a counted event.
  EXPECT_EQ(Post(Announcement(sender)), POST_ACCEPTED);
  EXPECT_EQ(Post(Counted(sender)), POST_ACCEPTED);
  TakePosted(q.core);
}

}  // namespace
