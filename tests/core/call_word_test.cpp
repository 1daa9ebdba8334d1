// The call word a thread marks its calls in: a word of its own choosing
// (MarkIn) replaces its thread-local one for every mark and reader on that
// thread, and for that thread only; and the start tick a word keeps.
#include "bus/call_word.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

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

// A word keeps the start tick modulo 2048; the watch recovers it from the
// tick it reads, for any call younger than 2048 ticks (204.8 s).
TEST(CallWord, TheStartTickIsRecoveredAcrossTheWrap) {
  struct Case {
    uint64_t start, now;
  } const cases[] = {{1, 1}, {5, 30}, {2040, 2050}, {4095, 4096}, {123456, 123456 + 2047}};
  for (const Case& c : cases) {
    const uint64_t word = call_word::Pack(9, ENTRY_IOCTL, c.start);
    EXPECT_EQ(call_word::StartTick(word, c.now), c.start) << c.start << " at " << c.now;
    EXPECT_EQ(call_word::Slot(word), 9);
    EXPECT_EQ(call_word::Entry(word), uint32_t{ENTRY_IOCTL});
    EXPECT_EQ(call_word::CallOf(word), word);  // a thread's own word has no owner's bits
  }
}

}  // namespace
