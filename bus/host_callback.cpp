// The host callback: the one function modules call to post. A module's call
// carries no pointer to the core, so it reaches the core through currentCore.
#include "bus/post_observer.h"
#include "core/core.h"

namespace host {

extern "C" int32_t HostCallback(const EventRecord* event, EventReply* reply) {
  if (reply == nullptr) return 0;
  Core* core = currentCore.load(std::memory_order_acquire);
  if (event == nullptr || core == nullptr) {
    // A call thread that outlived its core, or a record that is not there:
    // refused, nothing queued.
    reply->result = POST_NOT_ADMITTED;
    if (event != nullptr) NotifyPostObserver(*event, reply->result);
    return 0;
  }
  const int32_t status = core->PostEvent(*event, *reply);
  NotifyPostObserver(*event, reply->result);
  return status;
}

}  // namespace host
