// Delivery through the real dispatcher to test modules: who is selected, by
// which entry point, and how long a shared payload lives.
#include "tests/bus/bus_fixture.h"
#include "tests/support/core_test_access.h"

using namespace bustest;

namespace {

class DispatchTest : public BusFixture {};

// Posts a payload whose first byte marks the event in the journal.
int32_t PostMarked(uint32_t sender, uint32_t flags, uint32_t type, char marker) {
  char payload[4] = {marker, 1, 2, 3};
  return Post(Record(sender, flags, type, payload, sizeof payload));
}

std::string Marker(char c) { return "byte=" + std::to_string(static_cast<int>(c)); }

TEST_F(DispatchTest, FlagsAndMasksChooseTheEntryPoint) {
  Add("a.so", "id=0x10\nmask0=0xFFFFFFFF\nmask8=0x42\n");
  Add("b.so", "id=0x20\nmask2=0x02000002\n");  // the key of TYPE_TEXT_MESSAGE
  Add("c.so", "id=0x30\naccept_write=0\nmask0=0xFFFFFFFF\n");
  Start();

  struct Case {
    char marker;
    uint32_t sender, flags, type;
    const char* a;  // what each module must receive: "write", "ioctl cmd=2", ...
    const char* b;
    const char* c;
  } cases[] = {
      // Others get IOCTL 2 whatever their masks; the sender is treated as if
      // the flag were not set.
      {'A', 0x10, EVENT_SELECT_0 | EVENT_BROADCAST_OTHERS, 0x42, "write", "ioctl cmd=2",
       "ioctl cmd=2"},
      {'B', 0x10, EVENT_BROADCAST_OTHERS | EVENT_BROADCAST_ALL, 0x42, "ioctl cmd=3", "ioctl cmd=2",
       "ioctl cmd=2"},
      {'C', CORE_ID, EVENT_BROADCAST_OTHERS, 0x42, "ioctl cmd=2", "ioctl cmd=2", "ioctl cmd=2"},
      {'D', 0x20, EVENT_BROADCAST_ALL, 0x42, "ioctl cmd=3", "ioctl cmd=3", "ioctl cmd=3"},
      // Type 0 has key 0, which every mask contains; acceptWrite still rules.
      {'E', 0x99, EVENT_SELECT_3, 0, "write", "write", nullptr},
      // The text type's class bit moves to key bit 25: b's mask 2 holds it.
      {'F', 0x99, EVENT_SELECT_2, TYPE_TEXT_MESSAGE, nullptr, "write", nullptr},
      {'G', 0x99, EVENT_SELECT_2, 0x01000001, nullptr, nullptr, nullptr},
      // Bit 31 of the type is dropped: these two match alike.
      {'H', 0x99, EVENT_SELECT_2, 0x81000002, nullptr, "write", nullptr},
      // Mask 8 through EVENT_SELECT_8; several select bits still give one call.
      {'I', 0x99, EVENT_SELECT_8, 0x42, "write", nullptr, nullptr},
      {'J', 0x99, EVENT_SELECT_0 | EVENT_SELECT_8 | 0x2000, 0x42, "write", nullptr, nullptr},
      // Nobody selected: delivered to no one, the copy is still freed.
      {'K', 0x99, EVENT_SELECT_5, 0x42, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases)
    ASSERT_EQ(PostMarked(c.sender, c.flags, c.type, c.marker), POST_ACCEPTED);
  // A last event that everybody receives marks the end of the cases.
  ASSERT_EQ(PostMarked(0x99, EVENT_BROADCAST_ALL, 0x42, 'Z'), POST_ACCEPTED);
  for (const char* m : {"a.so", "b.so", "c.so"}) ASSERT_TRUE(WaitLines(m, Marker('Z'), 1)) << m;

  for (const Case& c : cases) {
    const std::pair<const char*, const char*> expected[] = {
        {"a.so", c.a}, {"b.so", c.b}, {"c.so", c.c}};
    for (auto [module, what] : expected) {
      auto got = Lines(module, Marker(c.marker));
      if (what == nullptr) {
        EXPECT_TRUE(got.empty()) << module << " case " << c.marker << ": " << got[0];
      } else {
        ASSERT_EQ(got.size(), 1u) << module << " case " << c.marker;
        EXPECT_NE(got[0].find(std::string(module) + " " + what), std::string::npos)
            << module << " case " << c.marker << ": " << got[0];
      }
    }
  }
  EXPECT_TRUE(WaitNoCopies());
}

TEST_F(DispatchTest, WriteCarriesTheEventAndTheSharedCopy) {
  Add("a.so", "id=0x10\nmask1=0xFFFFFFFF\n");
  Add("b.so", "id=0x20\nmask1=0xFFFFFFFF\n");
  Start();
  char payload[] = "Payload";
  ASSERT_EQ(Post(Record(0x77, EVENT_SELECT_1 | 0x4000, 0x01234567, payload, 7)), POST_ACCEPTED);
  ASSERT_TRUE(WaitLines("a.so", "sender=119", 1));
  ASSERT_TRUE(WaitLines("b.so", "sender=119", 1));
  std::string a = Lines("a.so", "sender=119")[0];
  std::string b = Lines("b.so", "sender=119")[0];
  EXPECT_NE(a.find("type=0x01234567 flags=0x4002 len=7"), std::string::npos) << a;
  EXPECT_NE(a.find("threaded=0 byte=80"), std::string::npos) << a;
  // One copy, shared by every receiver, and not the poster's buffer.
  EXPECT_EQ(DataOf(a), DataOf(b));
  EXPECT_NE(DataOf(a), static_cast<void*>(payload));
  EXPECT_TRUE(WaitNoCopies());
}

TEST_F(DispatchTest, RetainedPayloadsLiveUntilTheirLastRelease) {
  Add("keep1.so", "id=0x10\nmask1=0xFFFFFFFF\nretain=1\n");
  Add("keep2.so", "id=0x20\nmask1=0xFFFFFFFF\nretain=1\n");
  Add("pass.so", "id=0x30\nmask1=0xFFFFFFFF\nrelease_in_write=1\n");
  Start();
  ASSERT_EQ(PostMarked(0x99, EVENT_SELECT_1, 0x42, 'R'), POST_ACCEPTED);
  // Every module has the event (the directory, not this list, gives the order).
  for (const char* module : {"pass.so", "keep1.so", "keep2.so"})
    ASSERT_TRUE(WaitLines(module, Marker('R'), 1)) << module;
  void* data = DataOf(Lines("keep1.so", Marker('R')).at(0));
  ASSERT_NE(data, nullptr);
  // Dispatch is over; both retainers still hold.
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return CoreTestAccess::DispatchIdle(*core) && LivePayloadCopies() == baseline + 1; }));
  // A holder that does not hold it frees nothing.
  EXPECT_EQ(Post(Record(0x30, EVENT_RELEASE, 0, data)), POST_ACCEPTED);
  EXPECT_EQ(Post(Record(0x10, EVENT_RELEASE, 0, data)), POST_ACCEPTED);
  EXPECT_EQ(LivePayloadCopies(), baseline + 1);
  // The last holder's release frees it, on the releasing thread.
  EXPECT_EQ(Post(Record(0x20, EVENT_RELEASE, 0, data)), POST_ACCEPTED);
  EXPECT_EQ(LivePayloadCopies(), baseline);
  // A second release of the same buffer is harmless.
  EXPECT_EQ(Post(Record(0x20, EVENT_RELEASE, 0, data)), POST_ACCEPTED);
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

TEST_F(DispatchTest, EventsFromLoadComeFirstAndEventsFromCloseNeverArrive) {
  Add("early.so", "id=0x10\nload_post=1\nload_flags=2\nclose_post=1\n");
  Add("sink.so", "id=0x20\nmask0=0xFFFFFFFF\nmask1=0xFFFFFFFF\n");
  Start();
  ASSERT_TRUE(WaitLines("sink.so", "ioctl cmd=2", 1));  // the status document
  auto sink = Lines("sink.so");
  size_t loadEvent = sink.size(), status = sink.size();
  for (size_t i = 0; i < sink.size(); ++i) {
    if (loadEvent == sink.size() && sink[i].find("write sender=16") != std::string::npos)
      loadEvent = i;
    if (status == sink.size() && sink[i].find("ioctl cmd=2") != std::string::npos) status = i;
  }
  ASSERT_LT(loadEvent, sink.size());
  EXPECT_LT(loadEvent, status);
  EXPECT_EQ(Lines("early.so", "posted load result=0").size(), 1u);

  Stop();
  // Once the stop has arrived the core takes no more events: the post from
  // Close is refused, and its copy freed at once.
  ASSERT_EQ(Lines("early.so", "posted close result=3").size(), 1u);
  EXPECT_EQ(Lines("sink.so", "byte=99").size(), 0u);  // 'c' of "close"
  EXPECT_EQ(LivePayloadCopies(), baseline);
}

TEST_F(DispatchTest, StreamOpeningsSelectByTheRightShiftedKey) {
  // Type 0x01000000 opens with key 0x00800000 (dispatch would use 0x02000000).
  Add("right.so", "id=0x10\nuse_read=1\nmask0=0x00800000\n");
  Add("left.so", "id=0x20\nuse_read=1\nmask0=0x02000000\n");
  Add("noread.so", "id=0x30\nmask0=0xFFFFFFFF\n");
  Start();
  char payload[] = "Stream";
  ASSERT_EQ(Post(Record(0, EVENT_SELECT_0, 0x01000000, payload, 6, 7)), POST_ACCEPTED);
  ASSERT_TRUE(WaitLines("right.so", "read len=6 key=7", 1));
  std::string read = Lines("right.so", "read len=6 key=7")[0];
  EXPECT_NE(read.find("threaded=1"), std::string::npos) << read;
  EXPECT_NE(read.find("byte=83"), std::string::npos) << read;
  EXPECT_NE(DataOf(read), static_cast<void*>(payload));  // the call thread's own copy
  // The scheduler's start-up Read (no payload, key 0) is the only other one.
  EXPECT_TRUE(Lines("left.so", "key=7").empty());
  EXPECT_TRUE(Lines("noread.so", " read len=").empty());
  EXPECT_TRUE(WaitNoCopies());
}

// The call thread frees the copy it made, whatever the module wrote into its
// request.
TEST_F(DispatchTest, AReadThatWritesItsRequestStillHasItsCopyFreed) {
  Add("reader.so", "id=0x10\nuse_read=1\nmask0=0x42\nread_scribble=1\n");
  Start();
  ASSERT_EQ(Post(Record(0, EVENT_SELECT_0, 0x42, "Stream", 6, 5)), POST_ACCEPTED);
  ASSERT_TRUE(WaitLines("reader.so", "read len=6 key=5", 1));
  EXPECT_TRUE(WaitNoCopies());
}

TEST_F(DispatchTest, AReadWhosePayloadCopyFailsIsMadeWithoutAPayload) {
  Add("reader.so", "id=0x10\nuse_read=1\nmask0=0x42\n");
  Start();
  SetPayloadFailureHook([](size_t length) { return length == 6; });
  ASSERT_EQ(Post(Record(0, EVENT_SELECT_0, 0x42, "Stream", 6, 5)), POST_ACCEPTED);
  SetPayloadFailureHook(nullptr);
  ASSERT_TRUE(WaitLines("reader.so", "key=5", 1));
  std::string read = Lines("reader.so", "key=5")[0];
  EXPECT_NE(read.find("read len=0 key=5 threaded=1 data=(nil) byte=-1"), std::string::npos) << read;
  EXPECT_TRUE(WaitNoCopies());
}

TEST_F(DispatchTest, ReadStreamsDeliverTheirPacedPostsInOrder) {
  Add("source.so", "id=0x10\nuse_read=1\nmask0=0x42\nread_posts=5\nread_size=32\n");
  Add("sink.so", "id=0x20\nmask0=0x42\n");
  Start();
  ASSERT_EQ(Post(Record(0, EVENT_SELECT_0, 0x42, nullptr, 0, 11)), POST_ACCEPTED);
  ASSERT_TRUE(WaitLines("sink.so", "len=32", 5));
  auto got = Lines("sink.so", "len=32");
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(got[i].find(Marker(static_cast<char>(i))), std::string::npos) << got[i];
  // The sink may see the last post before the Read thread has logged what its
  // post returned.
  ASSERT_TRUE(WaitLines("source.so", " posted read", 5));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(Lines("source.so", "posted read" + std::to_string(i) + " result=0").size(), 1u);
  EXPECT_TRUE(WaitNoCopies());
}

}  // namespace
