// Small helpers for the bus tests: building and posting records.
#pragma once

#include <cstring>

#include "bus/host_callback.h"
#include "core/core.h"

namespace bustest {

inline EventRecord Record(uint32_t sender, uint32_t flags, uint32_t type = 0x42,
                          const void* data = nullptr, uint32_t length = 0, uint32_t streamKey = 0) {
  EventRecord ev;
  std::memset(&ev, 0, sizeof ev);
  ev.header = {sizeof(EventRecord), 1};
  ev.sender = sender;
  ev.flags = flags;
  ev.type = type;
  ev.data = const_cast<void*>(data);
  ev.length = length;
  ev.streamKey = streamKey;
  return ev;
}

// Posts through the host callback, as a module does; returns the verdict.
inline int32_t Post(const EventRecord& ev) {
  EventReply reply = {{sizeof(EventReply), 1}, 1234};
  int32_t rc = host::HostCallback(&ev, &reply);
  if (rc != 0) return 1000 + rc;  // the callback itself always returns 0
  return reply.result;
}

inline EventRecord Announcement(uint32_t sender) {
  EventRecord ev = Record(sender, EVENT_SELECT_0, 0x01000005);
  ev.details[EVENT_ANNOUNCE_INDEX] = 1;
  return ev;
}

inline EventRecord Counted(uint32_t sender) { return Record(sender, EVENT_SELECT_0, 0x01000005); }

}  // namespace bustest
