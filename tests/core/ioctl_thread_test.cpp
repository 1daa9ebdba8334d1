// The IOCTL command 1 call thread that loading starts: what the module's
// IOCTL receives, the envelopes around it, and the count of calls inside
// the module that unloading relies on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "bus/plugin_thread.h"
#include "tests/support/core_test_access.h"
#include "tests/support/test_support.h"

namespace qvtest {
namespace {

// What the fake IOCTL saw, and a gate that keeps it inside until opened.
struct Seen {
  // Guards the fields below. The one condition variable serves both directions: the fake call
  // announces called, the test announces open.
  std::mutex mu;
  std::condition_variable cv;
  bool called = false;
  bool open = false;
  RequestEnvelope request;
  ReplyEnvelope reply;
  std::thread::id thread;
} seen;

// Runs on the call thread. It records everything before setting called, then parks in the wait,
// which gives up the mutex so that the test can go on while the call is still inside.
int32_t FakeIoctl(void* request, void* reply) {
  std::unique_lock<std::mutex> lock(seen.mu);
  auto* body = static_cast<unsigned char*>(request);
  // The pointer received addresses the envelope's body, so stepping back by the body's offset
  // reaches the start of the envelope and copies its header fields too.
  std::memcpy(&seen.request, body - offsetof(RequestEnvelope, body), sizeof(RequestEnvelope));
  body = static_cast<unsigned char*>(reply);
  std::memcpy(&seen.reply, body - offsetof(ReplyEnvelope, body), sizeof(ReplyEnvelope));
  seen.thread = std::this_thread::get_id();
  seen.called = true;
  seen.cv.notify_all();
  seen.cv.wait(lock, [] { return seen.open; });
  return 0;
}

// Checks the half-open range [from, to); an empty range counts as zero.
bool ZeroFrom(const unsigned char* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST(IoctlThread, CallsCommandOneOnItsOwnThreadWithPresetEnvelopes) {
  TempDir dir;
  Core core(wxFileName(wxString::FromUTF8(dir.path()), "qvServer"));
  ModuleRecord record;
  record.ioctl = &FakeIoctl;
  StartIoctlThread(&CoreTestAccess::BusOf(core), record);

  {
    std::unique_lock<std::mutex> lock(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(20), [] { return seen.called; }));
  }
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(record.calls->Running(), 1);  // the call is inside the module

  EXPECT_EQ(seen.request.size, sizeof(RequestEnvelope));
  EXPECT_EQ(seen.request.version, 1u);
  EXPECT_EQ(seen.request.code, static_cast<uint32_t>(ENTRY_IOCTL));
  const IoctlRequest& rq = seen.request.As<IoctlRequest>();
  EXPECT_EQ(rq.header.size, sizeof(IoctlRequest));
  EXPECT_EQ(rq.header.version, 1u);
  EXPECT_EQ(rq.command, 1u);
  EXPECT_EQ(rq.input.header.size, 8u);  // a bare header, not an IoctlData
  EXPECT_EQ(rq.input.header.version, 1u);
  EXPECT_EQ(rq.input.length, 0u);
  EXPECT_EQ(rq.input.data, nullptr);
  EXPECT_TRUE(ZeroFrom(seen.request.body, sizeof(IoctlRequest), sizeof(seen.request.body)));

  EXPECT_EQ(seen.reply.size, sizeof(ReplyEnvelope));
  EXPECT_EQ(seen.reply.version, 1u);
  EXPECT_EQ(seen.reply.code, static_cast<uint32_t>(ENTRY_IOCTL));
  const IoctlReply& rp = seen.reply.As<IoctlReply>();
  EXPECT_EQ(rp.header.size, sizeof(IoctlReply));
  EXPECT_EQ(rp.header.version, 1u);
  EXPECT_EQ(rp.command, 1u);
  EXPECT_EQ(rp.reserved0, 0u);
  EXPECT_EQ(rp.retain, 0u);
  EXPECT_EQ(rp.output.size, 8u);
  EXPECT_EQ(rp.output.version, 1u);
  EXPECT_TRUE(ZeroFrom(seen.reply.body, sizeof(IoctlReply), sizeof(seen.reply.body)));

  {
    std::lock_guard<std::mutex> lock(seen.mu);
    seen.open = true;
  }
  seen.cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { return record.calls->Running() == 0; }));
}

}  // namespace
}  // namespace qvtest
