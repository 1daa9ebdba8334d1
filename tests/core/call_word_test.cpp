// The call word a thread marks its calls in: a word of its own choosing
// (MarkIn) replaces its thread-local one for every mark and reader on that
// thread, and for that thread only.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "core/call_word.h"
#include "plugin/qvplugin.h"

namespace {

TEST(CallWord, AChosenWordTakesTheMarksOfThatThreadOnly) {
  std::atomic<uint64_t> chosen{0};
  std::atomic<uint64_t>& own = call_word::ThisThread();
  EXPECT_EQ(&call_word::Current(), &own);

  call_word::MarkIn(&chosen);
  EXPECT_EQ(&call_word::Current(), &chosen);
  {
    call_word::Scope call(7, ENTRY_CLOSE);
    EXPECT_TRUE(call_word::Running(chosen.load()));
    EXPECT_EQ(call_word::Slot(chosen.load()), 7);
    EXPECT_EQ(call_word::Entry(chosen.load()), uint32_t{ENTRY_CLOSE});
    EXPECT_EQ(own.load(), 0u);
    // Another thread still marks in its own word.
    std::thread([&] { EXPECT_NE(&call_word::Current(), &chosen); }).join();
  }
  EXPECT_EQ(chosen.load(), 0u);

  call_word::MarkIn(nullptr);
  EXPECT_EQ(&call_word::Current(), &own);
}

}  // namespace
