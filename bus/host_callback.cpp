// The host callback: the one function modules call to post. A module's call
// carries no pointer to the core, so it reaches the bus through the host
// gate (bus/host_gate.h), which also keeps a stopping core from being
// destroyed under a post that is still running.
#include "bus/host_callback.h"

#include "bus/bus.h"
#include "bus/host_gate.h"
#include "bus/post_observer.h"

namespace host {

extern "C" int32_t HostCallback(const EventRecord* event, EventReply* reply) {
  if (reply == nullptr) return 0;
  host_gate::Entry entry;
  if (event == nullptr || entry.bus() == nullptr) {
    // A record that is not there, or no open bus (not started yet, stopped,
    // or gone): refused, nothing queued.
    reply->result = POST_NOT_ADMITTED;
    if (event != nullptr) NotifyPostObserver(*event, reply->result);
    return 0;
  }
  // No exception may cross into the module's C frame. Admission answers an
  // allocation failure itself; this is the last line, and the only failure
  // that can reach it is one of memory.
  try {
    entry.bus()->PostEvent(*event, *reply);
  } catch (...) {
    reply->result = POST_NO_MEMORY;
  }
  NotifyPostObserver(*event, reply->result);
  return 0;
}

}  // namespace host
