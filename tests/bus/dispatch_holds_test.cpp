// Holds on the copy in dispatch: the dispatcher's own hold and the running
// call's hold stay out of the hold map, and releases must meet them exactly
// as they would meet map entries.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "bus/call_word.h"
#include "bus/payload_table.h"
#include "plugin/qvplugin.h"
#include "tests/support/core_test_access.h"

namespace {

struct HoldCase {
  const char* name;
  // Runs one dispatch of `copy` against `table` and returns EndDispatch's
  // answer; may also check what releases answer on the way.
  std::function<bool(PayloadTable& table, void* copy)> dispatch;
  bool freedByDispatcher;
  // Holders whose releases must follow, in order; the last one frees.
  std::vector<uint32_t> laterReleases;
};

void Deliver(
    PayloadTable& table, uint32_t id, bool retain,
    const std::function<void()>& duringCall = [] {}) {
  table.EnterCall(PayloadTable::HoldWord(id));
  duringCall();
  table.LeaveCall(id, retain);
}

TEST(DispatchHolds, ReleasesMeetTheSameHoldsAsInTheMap) {
  const HoldCase cases[] = {
      {"nobody retains",
       [](PayloadTable& t, void*) {
         for (uint32_t id : {1u, 2u, 3u}) Deliver(t, id, false);
         EXPECT_EQ(CoreTestAccess::HeldBuffers(t), 1u);  // the dispatcher's hold
         return t.EndDispatch();
       },
       true,
       {}},
      {"one retains",
       [](PayloadTable& t, void*) {
         Deliver(t, 1, false);
         Deliver(t, 2, true);
         Deliver(t, 3, false);
         return t.EndDispatch();
       },
       false,
       {2}},
      {"two retain, released in either order",
       [](PayloadTable& t, void*) {
         Deliver(t, 1, true);
         Deliver(t, 2, true);
         return t.EndDispatch();
       },
       false,
       {2, 1}},
      {"released inside its own call, then answers retain",
       [](PayloadTable& t, void* copy) {
         Deliver(t, 1, true, [&] { EXPECT_FALSE(t.ReleaseHold(copy, 1)); });
         return t.EndDispatch();
       },
       true,
       {}},
      {"released inside its own call, then answers no retain",
       [](PayloadTable& t, void* copy) {
         Deliver(t, 1, false, [&] { EXPECT_FALSE(t.ReleaseHold(copy, 1)); });
         return t.EndDispatch();
       },
       true,
       {}},
      {"an earlier retainer releases during a later call",
       [](PayloadTable& t, void* copy) {
         Deliver(t, 1, true);
         Deliver(t, 2, false, [&] { EXPECT_FALSE(t.ReleaseHold(copy, 1)); });
         return t.EndDispatch();
       },
       true,
       {}},
      {"a second module with the same id drops the first one's hold",
       [](PayloadTable& t, void*) {
         Deliver(t, 5, true);
         Deliver(t, 5, false);
         return t.EndDispatch();
       },
       true,
       {}},
      {"a release in the core's name cannot end the dispatcher's hold",
       [](PayloadTable& t, void* copy) {
         Deliver(t, 1, false, [&] { EXPECT_FALSE(t.ReleaseHold(copy, CORE_ID)); });
         EXPECT_EQ(CoreTestAccess::HeldBuffers(t), 1u);
         return t.EndDispatch();
       },
       true,
       {}},
      {"a holder that never had a hold releases",
       [](PayloadTable& t, void* copy) {
         Deliver(t, 1, true, [&] { EXPECT_FALSE(t.ReleaseHold(copy, 9)); });
         EXPECT_FALSE(t.ReleaseHold(copy, 9));
         return t.EndDispatch();
       },
       false,
       {1}},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTable table;
    int copy;
    table.BeginDispatch(&copy, sizeof copy);
    EXPECT_EQ(c.dispatch(table, &copy), c.freedByDispatcher);
    for (size_t i = 0; i < c.laterReleases.size(); ++i) {
      const bool last = i + 1 == c.laterReleases.size();
      size_t length = 0;
      EXPECT_EQ(table.ReleaseHold(&copy, c.laterReleases[i], &length), last);
      if (last) {
        EXPECT_EQ(length, sizeof copy);  // the freer learns the copy's length
      }
    }
    EXPECT_EQ(CoreTestAccess::HeldBuffers(table), 0u);
    EXPECT_FALSE(table.ReleaseHold(&copy, 1));  // nothing left to free twice
  }
}

TEST(DispatchHolds, AnEventWithoutPayloadHoldsNothing) {
  PayloadTable table;
  table.BeginDispatch(nullptr, 0);
  Deliver(table, 1, true);
  EXPECT_EQ(CoreTestAccess::HeldBuffers(table), 0u);
  EXPECT_TRUE(table.EndDispatch());
}

// A retaining module's own thread releases while its call ends: whichever
// comes first, exactly one side frees the copy.
TEST(DispatchHolds, AReleaseRacingTheEndOfARetainingCallFreesOnce) {
  PayloadTable table;
  int copy;
  for (int i = 0; i < 2000; ++i) {
    table.BeginDispatch(&copy, sizeof copy);
    table.EnterCall(PayloadTable::HoldWord(7));
    bool releaseFreed = false;
    std::thread releaser([&] { releaseFreed = table.ReleaseHold(&copy, 7); });
    table.LeaveCall(7, true);
    const bool dispatcherFreed = table.EndDispatch();
    releaser.join();
    bool lateFreed = false;
    if (!dispatcherFreed && !releaseFreed) lateFreed = table.ReleaseHold(&copy, 7);
    ASSERT_EQ(int{dispatcherFreed} + int{releaseFreed} + int{lateFreed}, 1) << "round " << i;
    ASSERT_EQ(CoreTestAccess::HeldBuffers(table), 0u);
  }
}

// The running call's hold is also the dispatcher's mark of the call. A
// module's worker may release the frame before Write returns: the hold goes,
// the mark stays as it was (the call watch and the crash report still see
// the same call), and LeaveCall then clears both.
TEST(DispatchHolds, AReleaseDuringTheCallLeavesItsMark) {
  PayloadTable table;
  std::atomic<uint64_t>& word = table.CallWord();
  int copy;
  for (void* buffer : {static_cast<void*>(&copy), static_cast<void*>(nullptr)}) {
    const uint64_t mark = call_word::Pack(3, ENTRY_WRITE, 4095);
    table.BeginDispatch(buffer, buffer ? sizeof copy : 0);
    table.EnterCall(PayloadTable::HoldWord(7) | mark);
    EXPECT_FALSE(table.ReleaseHold(&copy, 8));  // someone else's release
    EXPECT_EQ(word.load(), PayloadTable::HoldWord(7) | mark);
    if (buffer != nullptr) {
      EXPECT_FALSE(table.ReleaseHold(buffer, 7));
    }
    EXPECT_EQ(call_word::CallOf(word.load()), mark);
    EXPECT_TRUE(call_word::Running(word.load()));
    EXPECT_EQ(call_word::Slot(word.load()), 3);
    EXPECT_EQ(call_word::Entry(word.load()), uint32_t{ENTRY_WRITE});
    EXPECT_EQ(call_word::StartTick(word.load(), 4100), 4095u);
    table.LeaveCall(7, true);  // retained, but already released
    EXPECT_EQ(word.load(), 0u);
    EXPECT_TRUE(table.EndDispatch());
    EXPECT_EQ(CoreTestAccess::HeldBuffers(table), 0u);
  }
}

}  // namespace
