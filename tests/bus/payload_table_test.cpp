// Holds on payload copies: who keeps a buffer alive and who frees it.
#include "bus/payload_table.h"

#include <gtest/gtest.h>

#include "plugin/qvplugin.h"
#include "tests/support/core_test_access.h"

namespace {

TEST(PayloadTable, TheLastHoldOfATrackedBufferFreesIt) {
  PayloadTable table;
  int a, b;
  // An event delivered to three modules, none retaining.
  CoreTestAccess::AddHold(table, &a, CORE_ID);
  for (uint32_t id : {1u, 2u, 3u}) {
    CoreTestAccess::AddHold(table, &a, id);
    EXPECT_FALSE(table.ReleaseHold(&a, id));
  }
  EXPECT_TRUE(table.ReleaseHold(&a, CORE_ID));
  EXPECT_EQ(CoreTestAccess::HeldBuffers(table), 0u);

  // Two retainers: the first release keeps the buffer, the second frees it.
  CoreTestAccess::AddHold(table, &b, CORE_ID);
  CoreTestAccess::AddHold(table, &b, 1);
  CoreTestAccess::AddHold(table, &b, 2);
  EXPECT_FALSE(table.ReleaseHold(&b, CORE_ID));
  EXPECT_FALSE(table.ReleaseHold(&b, 1));
  EXPECT_TRUE(table.ReleaseHold(&b, 2));
}

TEST(PayloadTable, OneReleaseGivesUpEveryHoldOfTheHolder) {
  PayloadTable table;
  int a;
  CoreTestAccess::AddHold(table, &a, CORE_ID);
  for (int i = 0; i < 10; ++i) CoreTestAccess::AddHold(table, &a, 5);  // past the inline slots
  CoreTestAccess::AddHold(table, &a, 6);
  EXPECT_FALSE(table.ReleaseHold(&a, 5));
  EXPECT_FALSE(table.ReleaseHold(&a, CORE_ID));
  EXPECT_TRUE(table.ReleaseHold(&a, 6));
}

TEST(PayloadTable, UnknownBuffersAndHoldersFreeNothing) {
  PayloadTable table;
  int a, stray;
  EXPECT_TRUE(table.ReleaseHold(nullptr, 1));  // nothing to free, nothing tracked
  CoreTestAccess::AddHold(table, nullptr, 1);
  EXPECT_EQ(CoreTestAccess::HeldBuffers(table), 0u);
  EXPECT_FALSE(table.ReleaseHold(&stray, 1));  // never a payload
  CoreTestAccess::AddHold(table, &a, CORE_ID);
  EXPECT_FALSE(table.ReleaseHold(&a, 9));  // a holder without a hold
  EXPECT_TRUE(table.ReleaseHold(&a, CORE_ID));
  EXPECT_FALSE(table.ReleaseHold(&a, CORE_ID));  // a second release
}

// A module retained the copy, but the hold could not be recorded (no
// memory): the copy outlives the dispatch instead of being freed under the
// module, nothing throws out of the dispatcher, and the next event is
// dispatched as usual.
TEST(PayloadTable, ARetainThatCannotBeRecordedKeepsTheCopy) {
  PayloadTable table;
  int a, b;
  PayloadTable::SetRetainFailureHook([] { return true; });
  table.BeginDispatch(&a, sizeof a);
  table.EnterCall(PayloadTable::HoldWord(1));
  EXPECT_NO_THROW(table.LeaveCall(1, true));
  PayloadTable::SetRetainFailureHook(nullptr);
  table.EnterCall(PayloadTable::HoldWord(2));
  table.LeaveCall(2, false);
  EXPECT_FALSE(table.EndDispatch());
  EXPECT_FALSE(table.ReleaseHold(&a, 1));  // unrecorded: its release frees nothing

  table.BeginDispatch(&b, sizeof b);
  table.EnterCall(PayloadTable::HoldWord(1));
  table.LeaveCall(1, false);
  EXPECT_TRUE(table.EndDispatch());
}

}  // namespace
