// The public constants modules rely on: one row per value.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/qvplugin.h"

namespace {

// Pins the numbers and the memory layout that modules built against the plug-in header depend on.
// The first test compares each constant with a literal written out here, so renumbering one in the
// header fails a test even though the code still compiles. The second fills an EventRecord, copies
// its body into a WriteRequest and reads it back field by field. Neither test starts a core or
// loads a module.
struct Constant {
  const char* name;
  // Wide enough for both 0x80000000 and -1, so neither the sign nor the top bit is lost in the
  // comparison.
  long long value;
  long long expected;
};

TEST(PluginHeader, ConstantsKeepTheirValues) {
  const Constant table[] = {
      {"ENTRY_LOAD", ENTRY_LOAD, 0},
      {"ENTRY_UNLOAD", ENTRY_UNLOAD, 1},
      {"ENTRY_OPEN", ENTRY_OPEN, 2},
      {"ENTRY_CLOSE", ENTRY_CLOSE, 3},
      {"ENTRY_READ", ENTRY_READ, 4},
      {"ENTRY_WRITE", ENTRY_WRITE, 5},
      {"ENTRY_SEEK", ENTRY_SEEK, 6},
      {"ENTRY_IOCTL", ENTRY_IOCTL, 7},
      {"EVENT_SELECT_0", EVENT_SELECT_0, 0x001},
      {"EVENT_SELECT_1", EVENT_SELECT_1, 0x002},
      {"EVENT_SELECT_2", EVENT_SELECT_2, 0x004},
      {"EVENT_SELECT_3", EVENT_SELECT_3, 0x008},
      {"EVENT_SELECT_4", EVENT_SELECT_4, 0x010},
      {"EVENT_SELECT_5", EVENT_SELECT_5, 0x020},
      {"EVENT_SELECT_6", EVENT_SELECT_6, 0x040},
      {"EVENT_SELECT_7", EVENT_SELECT_7, 0x080},
      {"EVENT_BROADCAST_OTHERS", EVENT_BROADCAST_OTHERS, 0x100},
      {"EVENT_RELEASE", EVENT_RELEASE, 0x200},
      {"EVENT_SELECT_8", EVENT_SELECT_8, 0x400},
      {"EVENT_BROADCAST_ALL", EVENT_BROADCAST_ALL, 0x800},
      {"EVENT_CANCEL_STREAM", EVENT_CANCEL_STREAM, 0x1000},
      {"TYPE_TEXT_MESSAGE", TYPE_TEXT_MESSAGE, 0x01000002},
      {"TYPE_XML_DOCUMENT", TYPE_XML_DOCUMENT, 0x01000010},
      {"POST_ACCEPTED", POST_ACCEPTED, 0},
      {"POST_STREAM_REFUSED", POST_STREAM_REFUSED, 1},
      {"POST_NOT_ADMITTED", POST_NOT_ADMITTED, 3},
      {"POST_ADMISSION_LAPSED", POST_ADMISSION_LAPSED, 4},
      {"POST_THROTTLED", POST_THROTTLED, 5},
      {"POST_NO_MEMORY", POST_NO_MEMORY, -1},
      {"CORE_ID", CORE_ID, 0x80000000LL},
      {"FrontModuleId", FrontModuleId, 0x00060000},
      {"IOCTL_START", IOCTL_START, 1},
      {"IOCTL_BROADCAST_OTHERS", IOCTL_BROADCAST_OTHERS, 2},
      {"IOCTL_BROADCAST_ALL", IOCTL_BROADCAST_ALL, 3},
      {"EVENT_ANNOUNCE_INDEX", EVENT_ANNOUNCE_INDEX, 18},
  };
  // EXPECT lets the loop go on, so one run names every constant that differs.
  for (const Constant& c : table) EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(PluginHeader, WriteRequestCarriesTheEventVerbatim) {
  // The dispatcher copies an EventRecord from `length` on into a
  // WriteRequest's event part in one block; the two must line up byte for byte.
  EventRecord event;
  std::memset(&event, 0, sizeof event);
  event.length = 5;
  // Any non-null address will do: the pointer is only compared, never followed.
  event.data = &event;
  event.sender = 7;
  event.streamKey = 9;
  event.flags = 0x41;
  event.type = 0x01000002;
  // The values 0 to 151 are distinct in a byte, so details shifted by even one byte would not
  // compare equal.
  for (int i = 0; i < 152; ++i) event.details[i] = static_cast<uint8_t>(i);

  WriteRequest write;
  // The scalar fields set above are nonzero, so one that the copy missed would read back as 0 and
  // fail.
  std::memset(&write, 0, sizeof write);
  std::memcpy(&write.event, &event.length, sizeof(EventBody));
  EXPECT_EQ(write.event.length, 5u);
  EXPECT_EQ(write.event.data, &event);
  EXPECT_EQ(write.event.sender, 7u);
  EXPECT_EQ(write.event.streamKey, 9u);
  EXPECT_EQ(write.event.flags, 0x41u);
  EXPECT_EQ(write.event.type, 0x01000002u);
  EXPECT_EQ(0, std::memcmp(write.event.details, event.details, 152));
}

}  // namespace
