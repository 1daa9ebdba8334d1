// A module's side of the bus: its id and the host callback, and the few
// kinds of post it makes. Load stores the callback; every other function
// may be called from any thread until Unload has returned.
#pragma once

#include <qvserver/qvplugin.h>

#include <cstdint>

namespace qvm {

class Host {
 public:
  void Attach(HostCallback post, uint32_t assigned) {
    callback = post;
    moduleId = assigned;
  }
  uint32_t id() const { return moduleId; }

  // An event as this module; the core copies `data` before returning. With
  // a stream key this must be the Read thread of that stream: the post then
  // waits until the thread's previous payload has been freed. The verdict.
  int32_t Post(uint32_t flags, uint32_t type, uint32_t streamKey, const void* data,
               uint32_t length) const;
  // A stream opening (sender 0): Read calls for every module whose masks
  // select `flags` and the opening key of `type`.
  int32_t OpenStream(uint32_t flags, uint32_t type, uint32_t streamKey, const void* data,
                     uint32_t length) const;
  int32_t CancelStream(uint32_t streamKey) const;

 private:
  int32_t Send(uint32_t sender, uint32_t flags, uint32_t type, uint32_t streamKey, const void* data,
               uint32_t length) const;

  HostCallback callback = nullptr;
  uint32_t moduleId = 0;
};

}  // namespace qvm
