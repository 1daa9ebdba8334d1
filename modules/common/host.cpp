/*
 * Wraps the host callback: the public calls differ only in the sender and the fields they fill in,
 * and Send turns them into one event and returns the callback's verdict.
 */
#include "modules/common/host.h"

namespace qvm {

int32_t Host::Send(uint32_t sender, uint32_t flags, uint32_t type, uint32_t streamKey,
                   const void* data, uint32_t length) const {
  // Before Attach has stored a callback, a post is answered as not admitted instead of calling
  // through null.
  if (callback == nullptr) return POST_NOT_ADMITTED;
  EventRecord event;
  EventReply verdict;
  QV_PRESET(&event, EventRecord, 1);
  QV_PRESET(&verdict, EventReply, 1);
  event.sender = sender;
  event.flags = flags;
  event.type = type;
  event.streamKey = streamKey;
  event.data = const_cast<void*>(data);
  // A null payload always goes out with length 0, whatever the caller passed.
  event.length = data != nullptr ? length : 0;
  callback(&event, &verdict);
  return verdict.result;
}

int32_t Host::Post(uint32_t flags, uint32_t type, uint32_t streamKey, const void* data,
                   uint32_t length) const {
  return Send(moduleId, flags, type, streamKey, data, length);
}

int32_t Host::OpenStream(uint32_t flags, uint32_t type, uint32_t streamKey, const void* data,
                         uint32_t length) const {
  return Send(0, flags, type, streamKey, data, length);
}

int32_t Host::CancelStream(uint32_t streamKey) const {
  return Send(0, EVENT_CANCEL_STREAM, 0, streamKey, nullptr, 0);
}

}  // namespace qvm
