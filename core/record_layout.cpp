// The plug-in records as this core builds and reads them, held to the byte
// layouts of the 32-bit x86 build, the one the interface is defined by
// (little-endian, 4-byte pointers). The numbers are written here on their
// own, not taken from the header's pins, and are compiled with the core's
// flags and headers: a layout that the header or something included before
// it (a packing pragma, a type that changed width) moves fails the i386
// build of the core, not a module in the field.
//
// A build with 8-byte pointers widens every pointer and keeps the order;
// the header pins that form.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "bus/plugin_thread.h"
#include "plugin/qvplugin.h"

#if UINTPTR_MAX == UINT32_MAX

namespace {

static_assert(CHAR_BIT == 8 && sizeof(void*) == 4 && sizeof(EntryPoint) == 4 &&
              sizeof(HostCallback) == 4);

#define PIN_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), "sizeof " #type)
#define PIN(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

PIN_SIZE(RecordHeader, 8);
PIN(RecordHeader, size, 0);
PIN(RecordHeader, version, 4);

PIN_SIZE(LoadParams, 16);
PIN(LoadParams, context, 8);
PIN(LoadParams, hostCallback, 12);

PIN_SIZE(ModuleInfo, 64);
PIN(ModuleInfo, id, 8);
PIN(ModuleInfo, masks[0], 12);
PIN(ModuleInfo, masks[5], 32);
PIN(ModuleInfo, masks[8], 44);
PIN(ModuleInfo, reserved0, 48);
PIN(ModuleInfo, startIoctlThread, 52);
PIN(ModuleInfo, reserved1, 53);
PIN(ModuleInfo, useReadThreads, 54);
PIN(ModuleInfo, acceptWrite, 55);
PIN(ModuleInfo, reserved2, 56);
PIN(ModuleInfo, error, 60);

PIN_SIZE(UnloadRequest, 8);
PIN_SIZE(UnloadReply, 12);
PIN(UnloadReply, reserved0, 8);
PIN_SIZE(OpenRequest, 20);
PIN(OpenRequest, reserved, 8);
PIN_SIZE(OpenReply, 16);
PIN(OpenReply, reserved, 8);
PIN_SIZE(CloseRequest, 12);
PIN(CloseRequest, reserved0, 8);
PIN_SIZE(CloseReply, 12);
PIN(CloseReply, reserved0, 8);

PIN_SIZE(ReadRequest, 28);
PIN(ReadRequest, reserved0, 8);
PIN(ReadRequest, threaded, 12);
PIN(ReadRequest, length, 16);
PIN(ReadRequest, data, 20);
PIN(ReadRequest, streamKey, 24);
PIN_SIZE(ReadReply, 20);
PIN(ReadReply, reserved, 8);

// What admission reads of a posted record, and what dispatch hands on.
PIN_SIZE(EventRecord, 184);
// Bytes 8 to 183 of the EventRecord are its body, as the queue keeps them
// (one copy from &record.length) and as a WriteRequest carries them at
// offset 16: each field of the body at 8 + its offset in the record.
#define PIN_BODY(field, offset)  \
  PIN(EventBody, field, offset); \
  PIN(EventRecord, field, (offset) + 8)
PIN_BODY(length, 0);
PIN_BODY(data, 4);
PIN_BODY(sender, 8);
PIN_BODY(streamKey, 12);
PIN_BODY(flags, 16);
PIN_BODY(type, 20);
PIN_BODY(details, 24);
#undef PIN_BODY
PIN(EventRecord, details[EVENT_ANNOUNCE_INDEX], 50);
static_assert(sizeof(EventRecord{}.details) == 152);
PIN_SIZE(EventReply, 12);
PIN(EventReply, result, 8);

PIN_SIZE(EventBody, 176);

PIN_SIZE(WriteRequest, 192);
PIN(WriteRequest, reserved0, 8);
PIN(WriteRequest, threaded, 12);
PIN(WriteRequest, event, 16);
PIN(WriteRequest, event.data, 20);
PIN(WriteRequest, event.details, 40);
PIN_SIZE(WriteReply, 24);
PIN(WriteReply, reserved, 8);
PIN(WriteReply, retain, 20);

PIN_SIZE(IoctlData, 16);
PIN(IoctlData, length, 8);
PIN(IoctlData, data, 12);
PIN_SIZE(IoctlRequest, 28);
PIN(IoctlRequest, command, 8);
PIN(IoctlRequest, input, 12);
PIN(IoctlRequest, input.length, 20);
PIN(IoctlRequest, input.data, 24);
PIN_SIZE(IoctlReply, 28);
PIN(IoctlReply, command, 8);
PIN(IoctlReply, reserved0, 12);
PIN(IoctlReply, retain, 16);
PIN(IoctlReply, output, 20);

// A call thread's envelopes: three words, then room for the largest record
// of each side.
PIN_SIZE(RequestEnvelope, 204);
PIN_SIZE(ReplyEnvelope, 76);
PIN(RequestEnvelope, body, 12);
PIN(ReplyEnvelope, body, 12);
static_assert(sizeof(WriteRequest) <= sizeof(RequestEnvelope{}.body) &&
              sizeof(ModuleInfo) <= sizeof(ReplyEnvelope{}.body));

#undef PIN
#undef PIN_SIZE

}  // namespace

#endif
